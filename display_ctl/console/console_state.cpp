/*
 * Reads the state directory afresh on each call, with nothing cached, and turns the result into
 * JSON and then into text.
 */
#include "display_ctl/console/console_state.h"

#include "display_ctl/store/mode_reading.h"
#include "display_ctl/store/state_files.h"
#include "platform/entry_reading.h"
#include "state/state_entries.h"

namespace display_ctl::console {

namespace fs = std::filesystem;
using nlohmann::json;

PatternState readPatternState(const fs::path& stateDir) {
    // A refusal ends the look early: its text becomes the reason and the pattern entry itself is
    // not examined.
    if (auto refusal = userPatternRefusal(stateDir)) {
        return {false, std::move(*refusal)};
    }
    const auto entry = platform::examineEntry(state::userPatternPath(stateDir), state::kUserPatternRule.followLinks);
    return {entry.state == platform::EntryState::ok, {}};
}

json currentLiveState(const fs::path& stateDir) { return liveState(readMode(stateDir), readPatternState(stateDir)); }

// An indent of -1 keeps the value on one line, which eventText relies on when it cuts at the first
// line end.
std::string dumped(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"; }

}  // namespace display_ctl::console
