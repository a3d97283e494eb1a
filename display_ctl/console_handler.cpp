/*
 * Puts a refusal's status and its reason, as JSON, on the response.
 */
#include "display_ctl/console_handler.h"

namespace display_ctl::console {

void refuse(HttpResponse& res, const Refusal& refusal) {
    res.status = refusal.status;
    res.setContent(refusalBody(refusal.reason), "application/json");
}

}  // namespace display_ctl::console
