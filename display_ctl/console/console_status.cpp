/*
 * Collects the installation status once and derives both halves of the answer from that one
 * collection, so the findings describe the same status that is shown beside them.
 */
#include "display_ctl/console/console_status.h"

#include "display_ctl/store/environment.h"
#include "display_ctl/inspect/doctor.h"
#include "display_ctl/inspect/status.h"

namespace display_ctl::console {

nlohmann::json gatherStatus(const std::filesystem::path& stateDir, const Environment& env) {
    const InstallationStatus status = collectStatus(stateDir, env);
    nlohmann::json findings = nlohmann::json::array();
    for (const Finding& finding : diagnose(status, DoctorContext{})) {
        findings.push_back({{"severity", finding.severity == Severity::problem ? "problem" : "note"},
                            {"what", finding.what},
                            {"fix", finding.fix}});
    }
    // The status text is parsed back so that it nests as an object, not as a quoted string; with
    // exceptions off, text that does not parse gives a discarded value.
    return {{"installation", nlohmann::json::parse(statusJson(status), nullptr, false)}, {"findings", findings}};
}

}  // namespace display_ctl::console
