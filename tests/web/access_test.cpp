// The access decision as a plain function: the Host names the server, the
// token comes by header, cookie or query, settings change only by POST from
// the same origin.
#include "web/access.h"
#include "tests/support/row_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Exercises host_is_allowed, decide_access and query_without_token in memory: the tests build
// their input, call the function and compare the value it returns. loopback_policy supplies the
// common policy, which some tests copy and alter for a named host, a wildcard, port 80 or an empty
// token. The two parameterised suites turn each table row into a test of its own, while the plain
// tests try several related inputs in a row. A decision takes two steps, since decide_access wants
// the result of split_request_target beside the request itself.
constexpr const char* token = "c0ffee00c0ffee00c0ffee00c0ffee00";

// Returns a fresh policy by value, so a test can alter its copy without touching another's. host
// and any_address keep their defaults, under which the table below accepts loopback hosts only.
// The port is text and has to agree with the 8000 in the Host values and in the cookie name
// rvffs_token_8000.
access_policy loopback_policy()
{
    access_policy p;
    p.token = token;
    p.port = "8000";
    return p;
}

// A null host stands for a request that has no Host header, which is a case apart from an empty
// one.
struct host_case {
    const char* host;
    bool allowed;
};

// The rows run under the name Cases/HostCheck, so the plain TEST further down can use HostCheck as
// its suite name without a clash of fixtures.
class HostCheck : public ::testing::TestWithParam<host_case> {};

TEST_P(HostCheck, OnlyLoopbackNamesWithTheListeningPort)
{
    // Streaming the null row's host is fine here, because GoogleTest prints a null pointer as
    // (null).
    EXPECT_EQ(host_is_allowed(loopback_policy(), GetParam().host), GetParam().allowed) << GetParam().host;
}

// The accepted rows show that case is ignored, that numbers across 127.x.x.x count as loopback,
// and that ::1 may be written short or in full, but in brackets. The port 08000 matches 8000,
// while 80000, an empty port and no port do not. The refused rows hold near misses: longer names
// that begin with an accepted one, the short form 127.1, broken brackets, a second port and a user
// part. GoogleTest needs unique test names, and the null and empty hosts have no text to tell them
// apart, so row_name gets the index too.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostCheck,
    ::testing::Values(host_case{"127.0.0.1:8000", true}, host_case{"localhost:8000", true},
                      host_case{"LocalHost:8000", true}, host_case{"127.0.0.2:8000", true},
                      host_case{"127.255.255.254:8000", true}, host_case{"[::1]:8000", true},
                      host_case{"[0:0:0:0:0:0:0:1]:8000", true}, host_case{"127.0.0.1:08000", true},
                      host_case{nullptr, false}, host_case{"", false}, host_case{"127.0.0.1", false},
                      host_case{"127.0.0.1:8001", false}, host_case{"127.0.0.1:", false},
                      host_case{"127.0.0.1:80000", false}, host_case{"rebind.attacker.example:8000", false},
                      host_case{"localhost.attacker.example:8000", false}, host_case{"127.0.0.1.nip.io:8000", false},
                      host_case{"128.0.0.1:8000", false}, host_case{"10.0.0.5:8000", false},
                      host_case{"127.1:8000", false}, host_case{"[::2]:8000", false},
                      host_case{"[localhost]:8000", false}, host_case{"::1:8000", false},
                      host_case{"[::1]8000", false}, host_case{"[::1:8000", false},
                      host_case{"localhost:8000:8000", false}, host_case{"user@localhost:8000", false}),
    [](const testing::TestParamInfo<host_case>& row) { return row_name(row.index, row.param.host); });

TEST(HostCheck, TheHostGivenWithThePortAndEveryAddressOfAWildcard)
{
    access_policy named = loopback_policy();
    // A configured name adds to the loopback names and does not replace them: localhost:8000 still
    // passes. The whole name must match apart from case, so a longer name that begins with
    // studio.local fails, and so does a numeric address while any_address is not set.
    named.host = "studio.local";
    EXPECT_TRUE(host_is_allowed(named, "studio.local:8000"));
    EXPECT_TRUE(host_is_allowed(named, "STUDIO.local:8000"));
    EXPECT_TRUE(host_is_allowed(named, "localhost:8000"));
    EXPECT_FALSE(host_is_allowed(named, "studio.local.attacker.example:8000"));
    EXPECT_FALSE(host_is_allowed(named, "192.168.1.5:8000"));

    access_policy v6 = loopback_policy();
    // The policy holds the IPv6 address bare, whereas the Host has to carry it in brackets. A
    // different last digit is enough to be refused.
    v6.host = "fd00::5";
    EXPECT_TRUE(host_is_allowed(v6, "[fd00::5]:8000"));
    EXPECT_FALSE(host_is_allowed(v6, "[fd00::6]:8000"));

    // Listening on every interface, any address reaches the server by
    // number; a name still has to be one of ours.
    access_policy wildcard = loopback_policy();
    wildcard.host = "0.0.0.0";
    wildcard.any_address = true;
    EXPECT_TRUE(host_is_allowed(wildcard, "192.168.1.5:8000"));
    EXPECT_TRUE(host_is_allowed(wildcard, "[fd00::5]:8000"));
    EXPECT_FALSE(host_is_allowed(wildcard, "rebind.attacker.example:8000"));
    EXPECT_FALSE(host_is_allowed(wildcard, "192.168.1.5:8001"));

    access_policy on_80 = loopback_policy();
    on_80.port = "80";
    EXPECT_TRUE(host_is_allowed(on_80, "localhost"));
    EXPECT_TRUE(host_is_allowed(on_80, "[::1]"));
}

// A null pointer means that the header is absent; the "empty header" row tests an empty string
// instead. what names the test as well as the failure message, so it has to be unique among the
// rows. set_cookie is compared separately because it does not follow from the verdict: both allow
// and wrong_method occur with and without it.
struct access_case {
    const char* what;
    const char* method;
    const char* target;
    const char* host;
    const char* token_header;
    const char* cookie;
    const char* origin;
    const char* referer;
    access_verdict verdict;
    bool set_cookie;
};

// The rows below keep the c_str() pointers of these strings, not copies, so the strings have to
// live at namespace scope and stay unchanged until the last test has run.
const std::string good_cookie = std::string("rvffs_token_8000=") + token;
const std::string good_query = std::string("/clips/?token=") + token;
const std::string good_set = std::string("/set_value?badpix=1&token=") + token;

class AccessDecision : public ::testing::TestWithParam<access_case> {};

TEST_P(AccessDecision, FollowsTheRules)
{
    const access_case& c = GetParam();
    web_request request;
    // The request receives a pointer and a length, so this local string has to stay alive until
    // the decision is made.
    std::string target = c.target;
    request.target = {reinterpret_cast<const uint8_t*>(target.data()), target.size()};
    request.method = c.method;
    request.host = c.host;
    request.token_header = c.token_header;
    request.cookie = c.cookie;
    request.origin = c.origin;
    request.referer = c.referer;
    request_target t = split_request_target(request.target);
    // The caller, not decide_access, says whether a request changes settings. rfind from position
    // 0 can match only at the start, which makes it a prefix test: "/set_value?dual_iso=2" gives
    // true and "/?token=nope" gives false.
    bool changes = std::string(c.target).rfind("/set_value", 0) == 0;
    access_decision d = decide_access(loopback_policy(), request, t, changes);
    EXPECT_EQ(d.verdict, c.verdict) << c.what;
    EXPECT_EQ(d.set_cookie, c.set_cookie) << c.what;
}

// The port agrees with loopback_policy, so rows that use this host pass the Host check and their
// verdict rests on the later rules.
constexpr const char* h = "127.0.0.1:8000";
constexpr access_verdict allow = access_verdict::allow;
constexpr access_verdict no_token = access_verdict::no_token;

// Rows that break two rules fix the order of the checks. A foreign host without a token gives
// foreign_host, so the Host comes before the token; a GET of /set_value without a token gives
// no_token, so the token comes before the method. The token must match in full and in case, but
// may be percent-encoded in a query. A query token on GET or HEAD leads to a redirect, while on a
// POST the request is allowed at once; both set the cookie. Some rows spell the token out, so they
// have to change together with the constant.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccessDecision,
    ::testing::Values(
        access_case{"header", "GET", "/", h, token, nullptr, nullptr, nullptr, allow, false},
        access_case{"cookie", "GET", "/", h, nullptr, good_cookie.c_str(), nullptr, nullptr, allow, false},
        access_case{"cookie among others", "GET", "/", h, nullptr,
                    "a=1; rvffs_token_8000=c0ffee00c0ffee00c0ffee00c0ffee00 ;b=2", nullptr, nullptr, allow, false},
        access_case{"one of two cookies", "GET", "/", h, nullptr,
                    "rvffs_token_8000=old; rvffs_token_8000=c0ffee00c0ffee00c0ffee00c0ffee00", nullptr, nullptr, allow, false},
        access_case{"query on a page", "GET", good_query.c_str(), h, nullptr, nullptr, nullptr, nullptr,
                    access_verdict::redirect, true},
        access_case{"query on HEAD", "HEAD", good_query.c_str(), h, nullptr, nullptr, nullptr, nullptr,
                    access_verdict::redirect, true},
        access_case{"query on a POST", "POST", good_set.c_str(), h, nullptr, nullptr, nullptr, nullptr, allow, true},
        access_case{"encoded query token", "GET", "/?token=c0ffee00c0ffee00c0ffee00c0ffee%30%30", h, nullptr,
                    nullptr, nullptr, nullptr, access_verdict::redirect, true},
        access_case{"nothing", "GET", "/", h, nullptr, nullptr, nullptr, nullptr, no_token, false},
        access_case{"wrong header", "GET", "/", h, "c0ffee00c0ffee00c0ffee00c0ffee01", nullptr, nullptr, nullptr,
                    no_token, false},
        access_case{"prefix", "GET", "/", h, "c0ffee00c0ffee00c0ffee00c0ffee0", nullptr, nullptr, nullptr, no_token,
                    false},
        access_case{"longer", "GET", "/", h, "c0ffee00c0ffee00c0ffee00c0ffee000", nullptr, nullptr, nullptr,
                    no_token, false},
        access_case{"empty header", "GET", "/", h, "", nullptr, nullptr, nullptr, no_token, false},
        access_case{"wrong cookie", "GET", "/", h, nullptr, "rvffs_token_8000=C0FFEE00C0FFEE00C0FFEE00C0FFEE00",
                    nullptr, nullptr, no_token, false},
        // Another mount's cookie on this host (browsers send every port's
        // cookies to each), and the name without a port.
        access_case{"cookie of another port", "GET", "/", h, nullptr,
                    "rvffs_token_8001=c0ffee00c0ffee00c0ffee00c0ffee00", nullptr, nullptr, no_token, false},
        access_case{"cookie without a port", "GET", "/", h, nullptr, "rvffs_token=c0ffee00c0ffee00c0ffee00c0ffee00",
                    nullptr, nullptr, no_token, false},
        access_case{"cookie of another name", "GET", "/", h, nullptr,
                    "xrvffs_token_8000=c0ffee00c0ffee00c0ffee00c0ffee00", nullptr, nullptr, no_token, false},
        access_case{"wrong query", "GET", "/?token=nope", h, nullptr, nullptr, nullptr, nullptr, no_token, false},
        access_case{"query of another name", "GET", "/?xtoken=c0ffee00c0ffee00c0ffee00c0ffee00", h, nullptr,
                    nullptr, nullptr, nullptr, no_token, false},
        access_case{"token but a foreign host", "GET", "/", "rebind.attacker.example:8000", token, nullptr, nullptr,
                    nullptr, access_verdict::foreign_host, false},
        access_case{"no host", "GET", "/", nullptr, token, nullptr, nullptr, nullptr, access_verdict::foreign_host,
                    false},
        access_case{"foreign host, no token", "GET", "/", "evil.example:8000", nullptr, nullptr, nullptr, nullptr,
                    access_verdict::foreign_host, false},
        access_case{"set by POST", "POST", "/set_value", h, token, nullptr, nullptr, nullptr, allow, false},
        access_case{"set by POST from the page", "POST", "/set_value", h, nullptr, good_cookie.c_str(),
                    "http://127.0.0.1:8000", "http://127.0.0.1:8000/clips/", allow, false},
        access_case{"set by GET", "GET", "/set_value?dual_iso=2", h, token, nullptr, nullptr, nullptr,
                    access_verdict::wrong_method, false},
        access_case{"set by GET with the query token", "GET", good_set.c_str(), h, nullptr, nullptr, nullptr,
                    nullptr, access_verdict::wrong_method, true},
        access_case{"set by GET without token", "GET", "/set_value?dual_iso=2", h, nullptr, nullptr, nullptr,
                    nullptr, no_token, false},
        access_case{"set from another origin", "POST", "/set_value", h, token, nullptr, "http://127.0.0.2:8000",
                    nullptr, access_verdict::cross_origin, false},
        access_case{"set from another port", "POST", "/set_value", h, nullptr, good_cookie.c_str(),
                    "http://127.0.0.1:8001", nullptr, access_verdict::cross_origin, false},
        access_case{"set from an opaque origin", "POST", "/set_value", h, token, nullptr, "null", nullptr,
                    access_verdict::cross_origin, false},
        access_case{"set with a foreign referer", "POST", "/set_value", h, token, nullptr, nullptr,
                    "http://evil.example/", access_verdict::cross_origin, false}),
    [](const testing::TestParamInfo<access_case>& row) { return row_name(row.param.what); });

TEST(AccessDecision, WithoutATokenOnlyTheOtherRulesHold)
{
    access_policy open = loopback_policy();
    // An empty token in the policy switches the token check off. The query still names a token, to
    // show that it is then ignored: the verdict is allow, with neither the redirect nor the cookie
    // of a first visit.
    open.token.clear();
    web_request request;
    const std::string target = "/?token=anything";
    request.target = {reinterpret_cast<const uint8_t*>(target.data()), target.size()};
    request.method = "GET";
    request.host = "localhost:8000";
    request_target t = split_request_target(request.target);
    access_decision d = decide_access(open, request, t, false);
    EXPECT_EQ(d.verdict, access_verdict::allow);
    EXPECT_FALSE(d.set_cookie);
    // The target is the same harmless page as before; passing true for changes is enough to make
    // GET the wrong method.
    EXPECT_EQ(decide_access(open, request, t, true).verdict, access_verdict::wrong_method);
    // Only the Host changes, so the split target can be used again. The Host check holds even
    // where no token is needed.
    request.host = "rebind.attacker.example:8000";
    EXPECT_EQ(decide_access(open, request, t, false).verdict, access_verdict::foreign_host);
}

TEST(QueryWithoutToken, KeepsTheOtherPairsInOrder)
{
    struct query_case {
        const char* query;
        const char* kept;
    };
    // A pair is dropped by its exact name, with or without a value: "token" goes and "tokens=1"
    // stays. Empty pairs vanish too, so "&&from=5&&" becomes "from=5". Text that is already
    // encoded, such as %20 or +, is kept as it is, while a raw CR, LF, space or # is
    // percent-encoded. This matters because the result ends up in a Location header, where a raw
    // line break would begin a new header.
    for (const query_case& c : {query_case{"token=abc", ""}, query_case{"from=5&token=abc&x=1", "from=5&x=1"},
                                query_case{"token=a&token=b", ""}, query_case{"&&from=5&&", "from=5"},
                                query_case{"tokens=1&token", "tokens=1"}, query_case{"a=%20b&c=d+e", "a=%20b&c=d+e"},
                                query_case{"a=\r\nSet-Cookie: x#y", "a=%0D%0ASet-Cookie:%20x%23y"}}) {
        std::string q = c.query;
        EXPECT_EQ(query_without_token({reinterpret_cast<const uint8_t*>(q.data()), q.size()}), c.kept) << c.query;
    }
}

}  // namespace
