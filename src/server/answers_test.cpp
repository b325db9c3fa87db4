/*
 * Checks the answer builders by value: status code, empty reason phrase, header order and body
 * bytes. The headers are first flattened into name and value pairs, so that one comparison covers
 * names, values, order and repeats.
 */
#include "server/answers.h"

#include <gtest/gtest.h>

namespace brimvane {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs pairsOf(const brimvane::HttpResponse& r) {
    Pairs out;
    for (const auto& h : r.headers) out.emplace_back(h.name, h.value);
    return out;
}

const std::pair<std::string, std::string> kHtml{"Content-Type", "text/html; charset=UTF-8"};
const std::pair<std::string, std::string> kPlain{"Content-Type", "text/plain; charset=UTF-8"};
const std::pair<std::string, std::string> kNoCache{"Cache-Control", "no-cache"};

TEST(Answers, BuildersPutTheFixedHeadersAfterTheGivenOnes) {
    auto html = htmlResponse("<p>x</p>");
    EXPECT_EQ(html.code, 200);
    EXPECT_EQ(html.reason, "");
    EXPECT_EQ(pairsOf(html), (Pairs{kHtml, kNoCache}));
    EXPECT_EQ(html.body, "<p>x</p>");

    // "Location" appears twice on purpose of the comparison below: both must come through, in the
    // given order and ahead of the two fixed headers.
    Pairs login = {{"Set-Cookie", "PHPSESSID=1; path=/"}, {"Location", "main.php"}, {"Location", "game.php"}};
    auto redirect = redirectResponse("moved", login);
    EXPECT_EQ(redirect.code, 302);
    EXPECT_EQ(pairsOf(redirect), (Pairs{login[0], login[1], login[2], kHtml, kNoCache}));

    // The length 2 has to be given: built from the bare literal, the string would end at the
    // leading zero byte and be empty.
    auto bare = headersResponse(std::string("\0\xff", 2), {});
    EXPECT_EQ(bare.code, 200);
    EXPECT_TRUE(bare.headers.empty());
    EXPECT_EQ(bare.body, std::string("\0\xff", 2));
}

TEST(Answers, FixedAnswersCarryPlainTextHeadersAndTheirTexts) {
    struct Case {
        brimvane::HttpResponse answer;
        int code;
        std::string body;
    };
    for (const auto& c : {
             // The closing byte 0xE9 is not complete UTF-8 by itself, so this case also shows that
             // the text is not re-encoded.
             Case{failureResponse("InternalError \"x\"\xe9"), 500, "Error:\n\nInternalError \"x\"\xe9"},
             Case{notReadyResponse(), 503, "Error: Brimvane is still loading data files. Try again in a minute."},
             Case{testResponse(), 200, "Brimvane is alive."},
         }) {
        EXPECT_EQ(c.answer.code, c.code);
        EXPECT_EQ(c.answer.reason, "");
        EXPECT_EQ(pairsOf(c.answer), (Pairs{kPlain, kNoCache}));
        EXPECT_EQ(c.answer.body, c.body);
    }
}

}  // namespace
}  // namespace brimvane
