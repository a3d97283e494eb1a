// The console's route table: which route a method and path find, the name a
// "{name}" segment takes, and whether an unmatched path is known (405) or not
// (404).
#include "display_ctl/console/console_routes.h"

#include <gtest/gtest.h>

#include <string>

namespace display_ctl::console {
namespace {

struct Case {
    std::string method;
    std::string path;
    std::string route;  // the route's path, "" when none is found
    std::string name;   // what "{name}" took
    bool pathKnown;
};

TEST(ConsoleRoutes, AMethodAndPathFindTheirRoute) {
    const Case cases[] = {
        {"GET", "/", "/", "", true},
        {"GET", "/api/state", "/api/state", "", true},
        {"PUT", "/api/mode", "/api/mode", "", true},
        {"POST", "/api/pattern", "/api/pattern", "", true},
        {"GET", "/api/events", "/api/events", "", true},
        {"GET", "/api/showing/picture", "/api/showing/picture", "", true},
        {"GET", "/api/pictures", "/api/pictures", "", true},
        // A literal path wins over "{name}", whichever comes first.
        {"POST", "/api/pictures/preview", "/api/pictures/preview", "", true},
        {"POST", "/api/pictures/text", "/api/pictures/text", "", true},
        {"POST", "/api/pictures/logo", "/api/pictures/{name}", "logo", true},
        {"POST", "/api/pictures/logo/play", "/api/pictures/{name}/play", "logo", true},
        {"DELETE", "/api/pictures/logo", "/api/pictures/{name}", "logo", true},
        // A name that is no picture name still routes: the handler refuses it.
        {"DELETE", "/api/pictures/..", "/api/pictures/{name}", "..", true},
        {"DELETE", "/api/pictures/preview", "/api/pictures/{name}", "preview", true},
    };
    for (const Case& c : cases) {
        HttpRequest req;
        req.method = c.method;
        req.path = c.path;
        bool pathKnown = false;
        const Route* route = findRoute(req, pathKnown);
        ASSERT_NE(route, nullptr) << c.method << " " << c.path;
        EXPECT_EQ(route->path, c.route) << c.method << " " << c.path;
        EXPECT_EQ(methodName(route->method), c.method);
        EXPECT_EQ(req.nameInPath, c.name) << c.method << " " << c.path;
        EXPECT_TRUE(pathKnown);
    }
}

TEST(ConsoleRoutes, AnUnmatchedRequestSaysWhetherItsPathIsKnown) {
    const Case cases[] = {
        // Known paths, other methods: 405.
        {"POST", "/api/state", "", "", true},
        {"GET", "/api/mode", "", "", true},
        {"DELETE", "/", "", "", true},
        {"PUT", "/api/pictures/logo", "", "", true},
        {"GET", "/api/pictures/logo/play", "", "", true},
        // Unknown paths: 404.
        {"GET", "/api", "", "", false},
        {"GET", "/api/state/", "", "", false},
        {"GET", "/API/state", "", "", false},
        {"POST", "/api/pictures/", "", "", false},              // an empty name
        {"POST", "/api/pictures/a/b", "", "", false},           // two segments
        {"POST", "/api/pictures//play", "", "", false},
        {"POST", "/api/pictures/a/b/play", "", "", false},
        {"GET", "/index.html", "", "", false},
    };
    for (const Case& c : cases) {
        HttpRequest req;
        req.method = c.method;
        req.path = c.path;
        bool pathKnown = !c.pathKnown;
        EXPECT_EQ(findRoute(req, pathKnown), nullptr) << c.method << " " << c.path;
        EXPECT_EQ(pathKnown, c.pathKnown) << c.method << " " << c.path;
        EXPECT_EQ(req.nameInPath, "") << c.method << " " << c.path;
    }
}

TEST(ConsoleRoutes, EveryRouteIsFoundByItsOwnMethodAndPath) {
    for (const Route& route : consoleRoutes()) {
        HttpRequest req;
        req.method = std::string(methodName(route.method));
        std::string path(route.path);
        if (const auto slot = path.find("{name}"); slot != std::string::npos) path.replace(slot, 6, "x");
        req.path = path;
        bool pathKnown = false;
        EXPECT_EQ(findRoute(req, pathKnown), &route) << req.method << " " << route.path;
    }
}

}  // namespace
}  // namespace display_ctl::console
