/*
 * Feeds request lines to parseIpcRequest and compares the method found, or the refusal, with a
 * table. It then checks the exact text of two replies, one of them echoing the id of a parsed
 * request.
 */
#include "ipc_request.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace tobiri {
namespace {

TEST(IpcRequest, LinesAndReplies) {
    using Method = IpcRequest::Method;
    const std::string url = "http://127.0.0.1:51234/ABCDEFGHIJKLMNOPQRSTUVWXYZ.pac";
    // The bare restorePACWithReply: request passes, yet the same text after 5000 spaces is
    // refused, so the padding alone decides. An absent or null id passes, as does
    // 18446744073709551615, the largest unsigned 64-bit number, while an array as id does not.
    const struct {
        std::string line;
        std::optional<Method> method;
    } cases[] = {
        {R"({"id":1,"method":"helperBuildWithReply:"})", Method::helperBuild},
        {R"({"method":"restorePACWithReply:"})", Method::restorePAC},
        {R"({"id":"a","method":"enablePAC:reply:","url":")" + url + "\"}", Method::enablePAC},
        {R"({"id":1,"method":"enablePAC:reply:"})", std::nullopt},
        {R"({"id":1,"method":"enablePAC:reply:","url":5})", std::nullopt},
        {R"({"id":1,"method":"other"})", std::nullopt},
        {R"([1,2])", std::nullopt},
        {"not json", std::nullopt},
        {std::string(5000, ' ') + R"({"method":"restorePACWithReply:"})", std::nullopt},
        {R"({"id":18446744073709551615,"method":"restorePACWithReply:"})", Method::restorePAC},
        {R"({"id":null,"method":"restorePACWithReply:"})", Method::restorePAC},
        {R"({"id":[1],"method":"restorePACWithReply:"})", std::nullopt},
        // Found by fuzzing: real numbers do not come back as sent. 1.5e310 reads as infinity,
        // which a reply could only echo as invalid JSON; 1.5e200 comes back changed.
        {R"({"id":1.5e310,"method":"helperBuildWithReply:"})", std::nullopt},
        {R"({"id":1.5e200,"method":"restorePACWithReply:"})", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = parseIpcRequest(c.line);
        EXPECT_EQ(r ? std::optional<Method>(r->method) : std::nullopt, c.method) << c.line;
    }
    // Index 2 is the enablePAC row with the id "a"; a row added above it would shift this lookup.
    const auto enable = parseIpcRequest(cases[2].line);
    ASSERT_TRUE(enable);
    EXPECT_EQ(enable->url, url);
    EXPECT_EQ(ipcResultReply(enable->id, std::nullopt), "{\"id\":\"a\",\"error\":null}\n");
    EXPECT_EQ(ipcBuildReply(nullptr, "13.16"), "{\"id\":null,\"reply\":\"13.16\"}\n");
}

}  // namespace
}  // namespace tobiri
