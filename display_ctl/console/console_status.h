// The console's status view: the same status collection and doctor findings
// as `display_ctl status --json` and `display_ctl doctor`, as one JSON value
// for GET /api/state:
//   {"installation": <status --json>, "findings": [{"severity", "what", "fix"}]}
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

namespace display_ctl {
struct Environment;
}

namespace display_ctl::console {

nlohmann::json gatherStatus(const std::filesystem::path& stateDir, const Environment& env);

}  // namespace display_ctl::console
