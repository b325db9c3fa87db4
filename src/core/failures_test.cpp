#include "core/failures.h"

#include <gtest/gtest.h>

#include <string>

#include "core/console.h"

namespace brimvane {
namespace {

TEST(FailureTexts, InternalErrorQuotesItsMessage) {
    InternalError e("a\"b");
    EXPECT_STREQ(e.what(), "InternalError \"a\\\"b\"");
    EXPECT_EQ(e.message(), "a\"b");
    EXPECT_STREQ(InternalError("caf\xe9\n").what(), "InternalError \"caf\\233\\n\"");
}

TEST(FailureTexts, ConnectionExceptionsNameTheirCase) {
    const Uri fight = mkuri("http://www.example.com/fight.php?action=attack#top");
    EXPECT_STREQ(UrlMismatchException("/inventory.php", mkuri("http://www.example.com/main.php?x=1")).what(),
                 "Error loading URL: /inventory.php, received: http://www.example.com/main.php?x=1");
    const std::string mask(brimvane::kSecretMask);
    EXPECT_EQ(std::string(UrlMismatchException("/a.php?password=one&b=2", mkuri("http://h/c.php?pwd=two")).what()),
              "Error loading URL: /a.php?password=" + mask + "&b=2, received: http://h/c.php?pwd=" + mask);
    EXPECT_STREQ(NotLoggedInException().what(), "Not logged in");
    EXPECT_STREQ(ApiPageException("<html>\"down\"</html>").what(),
                 "Error loading API, page returned: <html>\"down\"</html>");
    EXPECT_STREQ(HttpRequestException(fight, "recv failed").what(),
                 "Network connection error while loading /fight.php (exception: recv failed)");
    // All four are caught as connection failures.
    EXPECT_THROW(throw HttpRequestException(fight, "x"), ConnectionException);
    EXPECT_THROW(throw NotLoggedInException(), ConnectionException);
}

}  // namespace
}  // namespace brimvane
