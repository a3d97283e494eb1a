/*
 * Builds the JSON answers and refusals that the handlers send, reads a write request's headers for
 * its check, and hands out the single conversion turn.
 */
#include "display_ctl/console/console_handler.h"

#include "display_ctl/console/console_state.h"

namespace display_ctl::console {

namespace {

constexpr const char* kJsonType = "application/json";

}  // namespace

std::unique_ptr<ConversionTurn> ConversionTurn::take(std::atomic<bool>& converting) {
    // Tests and sets in one step, so two requests can't both see false and take the turn.
    if (converting.exchange(true)) return nullptr;
    return std::unique_ptr<ConversionTurn>(new ConversionTurn(converting));
}

void answer(HttpResponse& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.setContent(dumped(body), kJsonType);
}

void refuse(HttpResponse& res, const Refusal& refusal) {
    res.status = refusal.status;
    res.setContent(refusalBody(refusal.reason), kJsonType);
}

Check checkWrite(const HttpRequest& req) {
    return checkStateChange(req.header("Content-Type"), req.header("Origin"), req.header("Host"));
}

}  // namespace display_ctl::console
