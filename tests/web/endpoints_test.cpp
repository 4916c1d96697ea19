// The dispatcher: access checks before anything else, the statuses that say
// what happened, the first visit's redirect, and the GIF preview, which is
// left to answer_preview and never leaves a cache entry pinned.
#include "tests/web/web_fixture.h"
#include "base/version.h"
#include "render/render_cache.h"
#include "web/endpoints.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Sends requests to dispatch_request in memory and checks the web_response that comes back. A
// web_source gives each test its own files, settings and render cache, and what one request
// changes there is seen by the next one in that test. get makes a new context and hands over to
// ask, which builds the request, dispatches it and then has a deferred preview rendered. Tests
// that need their own page template, or the response before rendering, start from context_of
// instead.
constexpr const char* token = "0123456789abcdef0123456789abcdef";

// The defaults describe a request that is let in: a loopback Host and the token in its header. A
// test overrides only the part it is about. The pointers are not owned, so a string passed by
// c_str() has to outlive the call.
struct asked {
    const char* method = "GET";
    const char* host = "127.0.0.1:8000";
    const char* token_header = token;
    const char* cookie = nullptr;
    const char* origin = nullptr;
    std::string body;
};

// The context points to src.ms and does not copy it, so src has to outlive the context. The port
// matches the default Host in asked.
web_context context_of(web_source& src)
{
    web_context web;
    web.state = &src.ms;
    web.access.token = token;
    web.access.port = "8000";
    return web;
}

web_response ask(web_context& web, const std::string& target, const asked& a = {})
{
    web_request request;
    request.target = {reinterpret_cast<const uint8_t*>(target.data()), target.size()};
    request.body = {reinterpret_cast<const uint8_t*>(a.body.data()), a.body.size()};
    request.method = a.method;
    request.host = a.host;
    request.token_header = a.token_header;
    request.cookie = a.cookie;
    request.origin = a.origin;
    web_response response;
    dispatch_request(web, request, &response);
    // The dispatcher only names the preview it wants, so without this step a granted preview would
    // come back with an empty body. A refused request leaves preview empty, and nothing is
    // rendered for it.
    if (!response.preview.empty())
        answer_preview(*web.state, response.preview, &response);
    return response;
}

web_response get(web_source& src, const std::string& target, const asked& a = {})
{
    web_context web = context_of(src);
    return ask(web, target, a);
}

// Compares names exactly, case included, and returns the first match. An absent header gives an
// empty string, which the tests use to check that no cookie is set.
std::string header(const web_response& r, const std::string& name)
{
    for (const auto& [n, v] : r.headers) {
        if (n == name)
            return v;
    }
    return {};
}

TEST(GifEndpoint, ServesThePreviewOfTheCache)
{
    web_source src;
    src.add("A001.RVF");
    // Calls the dispatcher directly, because ask would already have run answer_preview and hidden
    // the deferred state.
    web_context web = context_of(src);
    web_request request;
    const std::string target = "/A001.RVF/_PREVIEW.gif";
    request.target = {reinterpret_cast<const uint8_t*>(target.data()), target.size()};
    request.method = "GET";
    request.host = "localhost:8000";
    request.token_header = token;
    web_response deferred;
    dispatch_request(web, request, &deferred);
    // The dispatcher leaves the rendering to the caller's worker.
    EXPECT_EQ(deferred.preview, "/A001.RVF/_PREVIEW.gif");
    EXPECT_TRUE(deferred.body.empty());
    EXPECT_EQ(cache_count(src.ms.renderings), 0);

    web_response r = get(src, target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "Content-Type"), "image/gif");
    ASSERT_GE(r.body.size(), 6u);
    EXPECT_EQ(r.body.substr(0, 6), "GIF89a");
    // Asking again has to give the same bytes, and the single cache entry checked next shows that
    // both requests shared it.
    EXPECT_EQ(get(src, target).body, r.body);
    EXPECT_EQ(cache_count(src.ms.renderings), 1);
}

TEST(GifEndpoint, NotAPreviewIsNotFoundAndAFailedOneIsAnError)
{
    web_source src;
    src.add("A001.RVF");
    std::ofstream(src.dir.file("notes.txt")) << "x";
    std::ofstream(src.dir.file("broken.RVF")) << "not a recording";
    // None of these names the preview of a recording: a text file, a missing clip, no slash before
    // _PREVIEW.gif, extra text before it, and a folder in between.
    for (const char* target : {"/notes.txt_PREVIEW.gif", "/missing.RVF/_PREVIEW.gif", "/A001.RVF_PREVIEW.gif",
                               "/A001.RVF/X_PREVIEW.gif", "/A001.RVF/sub/_PREVIEW.gif"}) {
        web_response r = get(src, target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_TRUE(r.body.empty()) << target;
    }
    // This file exists and has the right extension, so the address is valid and only the rendering
    // fails: hence 500 and not 404.
    web_response r = get(src, "/broken.RVF/_PREVIEW.gif");
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.empty());
}

TEST(GifEndpoint, LeavesNoEntryInUse)
{
    web_source src;
    src.add("A001.RVF");
    ASSERT_FALSE(get(src, "/A001.RVF/_PREVIEW.gif").body.empty());
    // Previews that cannot be made still create entries; each must be idle
    // afterwards so that the cache can evict it.
    for (int i = 0; i < 12; i++) {
        std::string name = "bad" + std::to_string(i) + ".RVF";
        std::ofstream(src.dir.file(name)) << "x";
        web_response r = get(src, "/" + name + "/_PREVIEW.gif");
        EXPECT_EQ(r.status, 500);
        EXPECT_TRUE(r.headers.empty());
    }
    // Thirteen different clips were asked for, one good and twelve bad. With at most five entries
    // left, the idle ones must have been evicted.
    EXPECT_LE(cache_count(src.ms.renderings), 5);
}

TEST(Dispatch, StatusesSayWhatHappened)
{
    web_source src;
    src.add("A001.RVF");
    fs::create_directory(src.dir.file("clips"));
    std::ofstream(src.dir.file("notes.txt")) << "x";
    struct status_case {
        const char* target;
        int status;
    };
    // %00 decodes to a NUL byte, which no file name can contain, so the request is malformed (400)
    // and not merely unmatched (404).
    for (const status_case& c : {status_case{"/get_value", 200}, {"/A001.RVF_ROWDATA.html", 200},
                                 {"/missing.RVF_ROWDATA.html", 404}, {"/notes.txt_ROWDATA.html", 404},
                                 {"/clips_ROWDATA.html", 404}, {"/%00", 400}, {"/clips/%00", 400}}) {
        web_response r = get(src, c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        if (c.status != 200) {
            EXPECT_TRUE(r.body.empty()) << c.target;
        }
    }
}

TEST(Dispatch, PagesCarryTheStatusTheVersionAndTheirNote)
{
    web_source src;
    web_context web = context_of(src);
    // The five %s are filled in order. The tags around the last two let the checks below find the
    // note and the version.
    web.page_template.text = "<title>%s</title>[%s][%s]<main>%s</main><footer>%s</footer>";
    web.page_template.loaded = true;
    fs::create_directory(src.dir.file("clips"));

    web_response found = ask(web, "/clips/");
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(header(found, "Content-Type"), "text/html");
    EXPECT_NE(found.body.find(std::string("<footer>") + rvffs_version + "</footer>"), std::string::npos);
    EXPECT_EQ(std::string(rvffs_version).find("UNKNOWN"), std::string::npos);

    web_response missing = ask(web, "/nothing/here/");
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.body.find("<main><p class=\"empty\">Nothing here: no folder or recording of that name.</p></main>"),
              std::string::npos)
        << missing.body;
    // Endpoint names are case-sensitive, so this is not /get_value.
    EXPECT_EQ(ask(web, "/Get_Value").status, 404);
}

TEST(Dispatch, FirstVisitSetsTheCookieAndRedirectsWithoutTheToken)
{
    web_source src;
    fs::create_directory(src.dir.file("clips"));
    asked a;
    // Without the header, the token in the query is the only one sent, as on a browser's first
    // visit.
    a.token_header = nullptr;
    web_response r = get(src, std::string("/clips//?from=5&token=") + token + "&x=a%20b", a);
    EXPECT_EQ(r.status, 303);
    // The double slash has become one, the token pair is gone from the middle, and the other pairs
    // keep their order and encoding.
    EXPECT_EQ(header(r, "Location"), "/clips/?from=5&x=a%20b");
    EXPECT_EQ(header(r, "Set-Cookie"), std::string("rvffs_token_8000=") + token + "; HttpOnly; SameSite=Strict; Path=/");
    EXPECT_TRUE(r.body.empty());

    // The redirect names only this server, whatever the path looked like.
    r = get(src, std::string("//evil.example/%5cx?token=") + token, a);
    // Browsers read a Location that starts with two slashes as the address of another host. With a
    // single slash, evil.example is just a folder name on this server.
    EXPECT_EQ(r.status, 303);
    // (a backslash is a character of the name, encoded in the address)
    EXPECT_EQ(header(r, "Location"), "/evil.example/%5Cx");
    r = get(src, std::string("/a%20b?token=") + token, a);
    EXPECT_EQ(header(r, "Location"), "/a%20b");

    // Then the cookie alone lets the browser in.
    std::string cookie = std::string("other=1; rvffs_token_8000=") + token;
    a.cookie = cookie.c_str();
    r = get(src, "/get_value", a);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(header(r, "Set-Cookie").empty());
}

TEST(Dispatch, RefusalsComeBeforeAnythingElse)
{
    web_source src;
    src.add("A001.RVF");
    asked no_token;
    no_token.token_header = nullptr;
    // With a token, /%00 would give 400 and the GET of /set_value 405. Here both give 403 like the
    // rest, which shows that access is decided first.
    for (const char* target : {"/", "/get_value", "/A001.RVF_ROWDATA.html", "/A001.RVF/_PREVIEW.gif",
                               "/jquery-1.12.0.min.js", "/%00", "/set_value?badpix=1"}) {
        web_response r = get(src, target, no_token);
        EXPECT_EQ(r.status, 403) << target;
        EXPECT_TRUE(r.preview.empty()) << target;
        EXPECT_NE(r.body.find("X-RVFFS-Token"), std::string::npos) << target;
    }
    asked rebinding;
    // The token is right this time and only the Host is wrong; the reply must not contain the
    // settings.
    rebinding.host = "rebind.attacker.example:8000";
    web_response r = get(src, "/get_value", rebinding);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body.find("\"fps\""), std::string::npos);
    EXPECT_EQ(cache_count(src.ms.renderings), 0);
}

TEST(Dispatch, SettingsChangeOnlyByPostFromTheSameOrigin)
{
    web_source src;
    web_context web = context_of(src);
    for (const char* method : {"GET", "HEAD", "PUT", "DELETE"}) {
        asked a;
        a.method = method;
        // The query and the body each carry a change, so the zeros checked further down show that
        // neither was applied.
        a.body = "badpix=2";
        web_response r = ask(web, "/set_value?dual_iso=2", a);
        EXPECT_EQ(r.status, 405) << method;
        EXPECT_EQ(header(r, "Allow"), "POST");
    }
    asked foreign;
    foreign.method = "POST";
    foreign.origin = "http://127.0.0.2:8000";
    foreign.body = "badpix=2";
    EXPECT_EQ(ask(web, "/set_value", foreign).status, 403);
    EXPECT_EQ(src.ms.settings.badpix.load(), 0);
    EXPECT_EQ(src.ms.settings.dual_iso.load(), 0);

    asked own;
    own.method = "POST";
    own.origin = "http://127.0.0.1:8000";
    own.body = "badpix=2";
    web_response r = ask(web, "/set_value", own);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"success\": true}");
    // The same body now takes effect, so the earlier zeros came from the refusals and not from a
    // body that is never read.
    EXPECT_EQ(src.ms.settings.badpix.load(), 2);
}

}  // namespace
