// The console's page, compiled in from console_page.html at build time.
#pragma once

#include <string_view>

namespace display_ctl::console {

extern const std::string_view kConsolePage;

}  // namespace display_ctl::console
