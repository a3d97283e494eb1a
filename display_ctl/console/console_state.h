// The state directory as the console shows it: the mode (by the one mode
// reader, mode_reading.h) and whether a user pattern is pending, as the JSON
// that GET /api/state, the writes' answers and the events carry.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "display_ctl/console/console_api.h"

namespace display_ctl::console {

// Whether a pattern is pending, and why none can be sent.
PatternState readPatternState(const std::filesystem::path& stateDir);

// {"mode": {...}, "pattern": {...}} as the state directory holds them now.
nlohmann::json currentLiveState(const std::filesystem::path& stateDir);

// One line of JSON and its line end; bytes that are no UTF-8 replaced (file
// names and other bytes from the state directory need not be UTF-8).
std::string dumped(const nlohmann::json& value);

}  // namespace display_ctl::console
