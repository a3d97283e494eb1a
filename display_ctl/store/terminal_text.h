// Text read from the state directory on its way to a terminal: anyone in the
// operators' group writes those entries, and a control sequence in a picture
// name or a table line would otherwise steer the operator's terminal (its
// title, its clipboard, a cleared screen).
#pragma once

#include <string>
#include <string_view>

namespace display_ctl {

// `text` with every control byte but the line end written as \xNN: C0
// controls, DEL, the C1 controls (U+0080 to U+009F) and bytes that are no
// part of valid UTF-8. Printable ASCII and UTF-8 pass unchanged.
std::string terminalSafe(std::string_view text);

}  // namespace display_ctl
