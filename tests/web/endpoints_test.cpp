// The GIF preview endpoint and the rendered-file cache: a web request never
// leaves an entry pinned, whether or not it got a preview.
#include "tests/web/web_fixture.h"
#include "render/render_cache.h"
#include "web/endpoints.h"

#include <gtest/gtest.h>

#include <string>

namespace {

web_response get(web_source& src, const std::string& target)
{
    web_context web;
    web.state = &src.ms;
    web_request request;
    request.target = {reinterpret_cast<const uint8_t*>(target.data()), target.size()};
    web_response response;
    dispatch_request(web, request, &response);
    return response;
}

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
    web_response r = get(src, "/A001.RVF/_PREVIEW.gif");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "Content-Type"), "image/gif");
    ASSERT_GE(r.body.size(), 6u);
    EXPECT_EQ(r.body.substr(0, 6), "GIF89a");
    EXPECT_EQ(get(src, "/A001.RVF/_PREVIEW.gif").body, r.body);
    EXPECT_EQ(cache_count(src.ms.renderings), 1);
}

TEST(GifEndpoint, LeavesNoEntryInUse)
{
    web_source src;
    src.add("A001.RVF");
    ASSERT_FALSE(get(src, "/A001.RVF/_PREVIEW.gif").body.empty());
    // Requests for previews that cannot be made still create entries; each
    // must be idle afterwards so that the cache can evict it.
    for (int i = 0; i < 12; i++) {
        web_response r = get(src, "/notes" + std::to_string(i) + ".txt_PREVIEW.gif");
        EXPECT_TRUE(r.body.empty());
        EXPECT_TRUE(r.headers.empty());
    }
    EXPECT_LE(cache_count(src.ms.renderings), 5);
}

}  // namespace
