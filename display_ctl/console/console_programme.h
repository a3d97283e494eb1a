// The console's programme routes: GET /api/programme (the programme as
// `programme show --json` gives it, with its text), PUT /api/programme
// ({"text": ...}: checked, then put in place as `programme set` does; its
// faults as {"error", "faults": [{"line", "reason"}]}), and POST
// /api/programme/pause and /resume.
#pragma once

#include "display_ctl/console/console_handler.h"

namespace display_ctl::console {

void serveProgramme(RouteContext& context, const HttpRequest& req, HttpResponse& res);
void setProgramme(RouteContext& context, const HttpRequest& req, HttpResponse& res);
void pauseProgramme(RouteContext& context, const HttpRequest& req, HttpResponse& res);
void resumeProgramme(RouteContext& context, const HttpRequest& req, HttpResponse& res);

}  // namespace display_ctl::console
