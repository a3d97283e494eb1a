// Windows builds without publishing: nothing is written, no process is looked at.
#include "platform/status_entry.h"

namespace platform {

bool publishingAvailable() { return false; }

ProcessIdentity currentProcess() { return {}; }

ProcessFacts processFacts(std::int64_t) { return {}; }

}  // namespace platform
