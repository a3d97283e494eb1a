// The console's request rules as pure functions: addresses, Host, token,
// content type and Origin, and the two request bodies.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "display_ctl/console/console_api.h"
#include "display_ctl/console/console_http.h"
#include "display_ctl/inspect/listen_address.h"

namespace display_ctl::console {
namespace {

// Turns a Check into something the tables below can compare in one step: an empty Check means the
// request passed and becomes nullopt, while a filled one gives its HTTP status. Testing the Check
// first keeps an empty one from being dereferenced.
std::optional<int> statusOf(const Check& check) { return check ? std::optional<int>(check->status) : std::nullopt; }

TEST(ListenAddress, TakesIpv4LocalhostAndBracketedIpv6) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: refused
        int port;
    };
    const Case cases[] = {
        {"127.0.0.1:8024", "127.0.0.1", 8024}, {"0.0.0.0:0", "0.0.0.0", 0},      {"localhost:80", "127.0.0.1", 80},
        {"[::1]:8024", "::1", 8024},           {"[::]:1", "::", 1},               {"127.0.0.1:65535", "127.0.0.1", 65535},
        {"127.0.0.1:65536", nullptr, 0},       {"127.0.0.1", nullptr, 0},         {"127.0.0.1:", nullptr, 0},
        {"::1:8024", nullptr, 0},              {"example.org:80", nullptr, 0},    {"127.0.0.1:-1", nullptr, 0},
        {"127.0.0.1:80x", nullptr, 0},         {"[127.0.0.1]:80", nullptr, 0},    {":8024", nullptr, 0},
    };
    for (const Case& c : cases) {
        // Declared inside the loop so that a message left by an earlier row can't satisfy the
        // check that a refusal explains itself.
        std::string error;
        const auto parsed = parseListenAddress(c.text, error);
        if (c.host == nullptr) {
            EXPECT_FALSE(parsed) << c.text;
            EXPECT_FALSE(error.empty()) << c.text;
            continue;
        }
        // An ASSERT, because the next two lines dereference the result.
        ASSERT_TRUE(parsed) << c.text << ": " << error;
        EXPECT_EQ(parsed->host, c.host) << c.text;
        EXPECT_EQ(parsed->port, c.port) << c.text;
    }
}

// The host field holds one address only, so the IPv6 side of "localhost" travels in a separate
// flag. An address written out as a number, even a loopback one, stands for itself alone and
// leaves the flag unset.
TEST(ListenAddress, LocalhostIsBothLoopbackAddresses) {
    std::string error;
    const auto localhost = parseListenAddress("localhost:8024", error);
    ASSERT_TRUE(localhost) << error;
    EXPECT_TRUE(localhost->alsoIpv6Loopback);
    EXPECT_EQ(parseListenAddress(kDefaultListen, error)->alsoIpv6Loopback, true);
    for (const char* one : {"127.0.0.1:8024", "[::1]:8024", "0.0.0.0:8024"}) {
        EXPECT_FALSE(parseListenAddress(one, error)->alsoIpv6Loopback) << one;
    }
}

// Decoding is a single pass: in "%2500" the "%25" becomes "%" and the "00" after it stays text,
// giving "%00". An escaped NUL is kept as its three characters, so no NUL byte appears in the
// result. Cut-off or non-hex escapes are copied through unchanged, and hex digits may be in either
// case.
TEST(PercentDecoding, EveryEscapeButNulIsDecoded) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"logo", "logo"},           {"a%20b", "a b"},     {"%41%6a", "Aj"},     {"a%00b", "a%00b"},
        {"%2500", "%00"},           {"%", "%"},           {"a%4", "a%4"},       {"%zz", "%zz"},
        {"%0", "%0"},               {"x%00%00", "x%00%00"}, {"%c3%a9", "\xc3\xa9"}, {"%2F", "/"},
    };
    for (const auto& [escaped, decoded] : cases) EXPECT_EQ(percentDecodedKeepingNul(escaped), decoded) << escaped;
}

// The whole 127.x.x.x range counts as loopback, but the wildcard addresses don't, since they
// listen on other interfaces too. authority() puts back the brackets that parsing strips, so that
// the port's colon can be told from those of the address.
TEST(ListenAddress, LoopbackAndAuthority) {
    EXPECT_TRUE(isLoopbackAddress("127.0.0.1"));
    EXPECT_TRUE(isLoopbackAddress("127.3.2.1"));
    EXPECT_TRUE(isLoopbackAddress("::1"));
    EXPECT_FALSE(isLoopbackAddress("0.0.0.0"));
    EXPECT_FALSE(isLoopbackAddress("::"));
    EXPECT_FALSE(isLoopbackAddress("192.0.2.1"));
    EXPECT_EQ(authority("::1", 8024), "[::1]:8024");
    EXPECT_EQ(authority("127.0.0.1", 80), "127.0.0.1:80");
}

TEST(HostCheck, OnLoopbackOnlyLoopbackNamesWithOurPort) {
    struct Case {
        const char* host;
        bool allowed;
    };
    const Case cases[] = {
        {"localhost:8024", true}, {"LOCALHOST:8024", true}, {"127.0.0.1:8024", true}, {"[::1]:8024", true},
        {"localhost", false},     {"localhost:8025", false}, {"evil.example:8024", false},
        {"127.0.0.1.evil.example:8024", false},              {"", false},             {"10.0.0.1:8024", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(statusOf(checkHost(c.host, "127.0.0.1", 8024)), c.allowed ? std::nullopt : std::optional<int>(403))
            << c.host;
    }
    // Another loopback address may be named as itself.
    EXPECT_FALSE(checkHost("127.0.0.2:9000", "127.0.0.2", 9000));
    // Listening beyond loopback (a venue network, configured on purpose), any name reaches us.
    EXPECT_FALSE(checkHost("console.venue:8024", "0.0.0.0", 8024));
}

// The scheme is matched in any case and spaces around the token are ignored, but the token itself
// must match in full: one character fewer or one more gives 401.
TEST(TokenCheck, BearerOnlyNeverACookie) {
    const std::string token = "s3cret";
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"Bearer s3cret", std::nullopt},
        {"bearer  s3cret ", std::nullopt},
        {"", 401},
        {"Bearer wrong!", 401},
        {"Bearer s3cre", 401},
        {"Bearer s3cret2", 401},
        {"Basic s3cret", 401},
        {"tessaline_console=s3cret", 401},  // what a cookie header would carry
    };
    for (const auto& [authorization, status] : cases) {
        EXPECT_EQ(statusOf(checkToken(authorization, token)), status) << "'" << authorization << "'";
    }
    // A Check is set when the request is refused, so EXPECT_TRUE means a refusal here.
    EXPECT_TRUE(checkToken("Bearer ", ""));  // an empty token never matches
    // Two empty strings are equal, yet must not count as the same token; otherwise a console with
    // no token would accept a request that brings none.
    EXPECT_FALSE(sameToken("", ""));
}

// A wrong content type gives 415 and a foreign origin 403. Parameters after the semicolon are
// ignored, but "application/jsonx" shows that the type must match whole. A missing Origin passes;
// one that is present must agree in scheme, host and port. No row breaks both rules, so the table
// doesn't settle which status would win.
TEST(StateChangeCheck, JsonFromOurOwnOrigin) {
    struct Case {
        const char* contentType;
        const char* origin;
        std::optional<int> status;
    };
    const Case cases[] = {
        {"application/json", "", std::nullopt},
        {"application/json; charset=utf-8", "http://127.0.0.1:8024", std::nullopt},
        {"Application/JSON", "http://127.0.0.1:8024", std::nullopt},
        {"", "", 415},
        {"text/plain", "", 415},
        {"application/x-www-form-urlencoded", "http://127.0.0.1:8024", 415},
        {"application/jsonx", "", 415},
        {"application/json", "http://evil.example", 403},
        {"application/json", "http://127.0.0.1:8025", 403},
        {"application/json", "https://127.0.0.1:8024", 403},
        {"application/json", "null", 403},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(statusOf(checkStateChange(c.contentType, c.origin, "127.0.0.1:8024")), c.status)
            << c.contentType << " / " << c.origin;
    }
}

// The type is strict: 1.0, "1" and true are refused rather than converted, and so is a second key
// or one in another case. The only limit on the value is the 32-bit range, so -1 and 2147483647
// pass.
TEST(ModeBody, OneThirtyTwoBitInteger) {
    struct Case {
        const char* body;
        std::optional<int> mode;  // nullopt: 400
    };
    // The smallest value is written as -2147483647 - 1 because 2147483648 alone doesn't fit a
    // 32-bit int.
    const Case cases[] = {
        {R"({"mode": 0})", 0},
        {R"({"mode": 2})", 2},
        {R"({"mode": -1})", -1},
        {R"({"mode": 2147483647})", 2147483647},
        {R"({"mode": -2147483648})", -2147483647 - 1},
        {R"({"mode": 2147483648})", std::nullopt},
        {R"({"mode": 1.0})", std::nullopt},
        {R"({"mode": "1"})", std::nullopt},
        {R"({"mode": true})", std::nullopt},
        {R"({"mode": null})", std::nullopt},
        {R"({"mode": 1, "other": 2})", std::nullopt},
        {R"({"Mode": 1})", std::nullopt},
        {R"([1])", std::nullopt},
        {R"({"mode": 1)", std::nullopt},
        {"", std::nullopt},
        {"\xff", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto parsed = parseModeBody(c.body);
        if (c.mode) {
            // The streamed text is evaluated only when the assertion fails, and only then does the
            // variant hold a Refusal; on success that std::get would throw.
            ASSERT_TRUE(std::holds_alternative<int>(parsed)) << c.body << ": " << std::get<Refusal>(parsed).reason;
            EXPECT_EQ(std::get<int>(parsed), *c.mode);
        } else {
            ASSERT_TRUE(std::holds_alternative<Refusal>(parsed)) << c.body;
            EXPECT_EQ(std::get<Refusal>(parsed).status, 400) << c.body;
            // The reason has to stay on one line, even for a body that isn't valid text.
            EXPECT_EQ(std::get<Refusal>(parsed).reason.find('\n'), std::string::npos);
        }
    }
}

// Order is kept and the count must be exactly sixteen. Values such as -1 and 4096 pass, so here
// too only the 32-bit range limits a number.
TEST(PatternBody, SixteenThirtyTwoBitIntegers) {
    const auto parsed = parsePatternBody(
        R"({"numbers": [4095, 0, 1, 2048, -1, 4096, 2147483647, -2147483648, 0, 0, 0, 0, 0, 0, 3, 5]})");
    ASSERT_TRUE(std::holds_alternative<PatternNumbers>(parsed));
    const PatternNumbers expected{4095, 0, 1, 2048, -1, 4096, 2147483647, -2147483647 - 1, 0, 0, 0, 0, 0, 0, 3, 5};
    EXPECT_EQ(std::get<PatternNumbers>(parsed), expected);

    struct Case {
        const char* body;
        const char* reasonPart;
    };
    // A wrong count is reported with the count received, a bad element with its position counted
    // from 1: 2147483648 in last place is "number 16".
    const Case refused[] = {
        {R"({"numbers": [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]})", "got 15"},
        {R"({"numbers": [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]})", "got 17"},
        {R"({"numbers": []})", "got 0"},
        {R"({"numbers": [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,2147483648]})", "number 16"},
        {R"({"numbers": [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,1.5]})", "number 16"},
        {R"({"numbers": ["1",2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]})", "number 1"},
        {R"({"numbers": "1 2 3"})", "array"},
        {R"({"numbers": [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16], "x": 1})", "expected"},
        {R"({"numbers": [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16])", "malformed"},
    };
    for (const Case& c : refused) {
        const auto result = parsePatternBody(c.body);
        ASSERT_TRUE(std::holds_alternative<Refusal>(result)) << c.body;
        EXPECT_EQ(std::get<Refusal>(result).status, 400);
        EXPECT_NE(std::get<Refusal>(result).reason.find(c.reasonPart), std::string::npos)
            << c.body << ": " << std::get<Refusal>(result).reason;
    }
}

// One value with only JSON whitespace around it: a NUL and a tail, another
// value, or a key named twice is refused, however the parser would read it.
TEST(StrictJson, OneValueNoTailNoRepeatedKey) {
    using namespace std::string_literals;
    // The s suffix keeps each literal's full length. As a plain C string the first body would end
    // at its NUL and arrive as a valid one. The form feed is refused because JSON whitespace is
    // only space, tab, line feed and carriage return.
    const std::string refused[] = {
        "{\"mode\": 2}\0garbage"s, "{\"mode\": 2}\0"s, "\0{\"mode\": 2}"s, "{\"mode\": 2} {}"s,
        "{\"mode\": 2}x"s, "{\"mode\": 2, \"mode\": 1}"s, "{\"mode\": 2}\f"s,
    };
    for (const std::string& body : refused) {
        const auto result = parseModeBody(body);
        ASSERT_TRUE(std::holds_alternative<Refusal>(result)) << escapeBytes(body);
        EXPECT_EQ(std::get<Refusal>(result).status, 400);
    }
    // The repeated key sits in an object inside the array, where an object is wrong anyway. The
    // reason must still name the repetition, so keys are checked at every depth and before the
    // elements' types.
    const auto repeatedInside = parsePatternBody(
        R"({"numbers": [{"a": 1, "a": 2},0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})");
    ASSERT_TRUE(std::holds_alternative<Refusal>(repeatedInside));
    EXPECT_NE(std::get<Refusal>(repeatedInside).reason.find("repeated"), std::string::npos);
    for (const std::string body : {" \t\r\n{\"mode\": 2} \t\r\n", "{\"mode\":2}"}) {
        const auto result = parseModeBody(body);
        ASSERT_TRUE(std::holds_alternative<int>(result)) << escapeBytes(body);
        EXPECT_EQ(std::get<int>(result), 2);
    }
}

// A backslash is doubled so that an escaped byte can't be confused with the same characters typed
// as text. Markup such as <b> passes through unchanged: this is not HTML escaping.
TEST(ModeText, ShownWhateverItsBytes) {
    EXPECT_EQ(escapeBytes("1\n"), "1\\n");
    // The length of 8 is given because the text starts with a NUL, where a plain C string would
    // end.
    EXPECT_EQ(escapeBytes(std::string("\0\x01\x7f\xff\\<b>", 8)), "\\x00\\x01\\x7f\\xff\\\\<b>");
    EXPECT_EQ(refusalBody("a \"quoted\" reason"), "{\"error\":\"a \\\"quoted\\\" reason\"}\n");
}

// A text that starts with 1 is live whatever follows, as "10" and "1abc" show, but a space before
// it gives hold. Zero is read more loosely: "+0" still selects the image player. What matches
// neither is hold, including -1, which the mode body accepts.
TEST(ModeText, MarksWhatTheProgramsDo) {
    struct Case {
        const char* text;
        const char* selected;
    };
    const Case cases[] = {{"0\n", "image player"}, {"1\n", "live"},  {"10", "live"},  {"1abc", "live"},
                          {"2\n", "hold"},         {" 1", "hold"},   {"+0", "image player"}, {"", "hold"},
                          {"abc", "hold"},         {"-1", "hold"}};
    for (const Case& c : cases) {
        EXPECT_EQ(selectedName(selectedMode(modeReadingOf(c.text))), c.selected) << "'" << c.text << "'";
    }
    // A default ModeReading, with no text read at all, ends in hold just as the empty text does.
    ModeReading missing;
    EXPECT_EQ(selectedName(selectedMode(missing)), "hold");
}

}  // namespace
}  // namespace display_ctl::console
