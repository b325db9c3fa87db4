/*
 * Checks the failure texts word for word and the rules for reading a request context. TestSession
 * supplies complete contexts with a status that can be set, while a bare RefType with few parts
 * filled in stands for the background context. The accessors have to throw InternalError for an
 * absent part, and the functions built on them have to pass that failure on.
 */
#include "core/util_types.h"

#include <gtest/gtest.h>

#include "core/console.h"
#include "core/util.h"
#include "support/test_context.h"

namespace brimvane {
namespace {

TEST(FailureTexts, InternalErrorQuotesItsMessage) {
    InternalError e("a\"b");
    EXPECT_STREQ(e.what(), "InternalError \"a\\\"b\"");
    EXPECT_EQ(e.message(), "a\"b");
    // Byte E9 is written as decimal 233. No "\&" follows, since the next character is a backslash
    // and not a digit.
    EXPECT_STREQ(InternalError("caf\xe9\n").what(), "InternalError \"caf\\233\\n\"");
}

TEST(FailureTexts, ConnectionExceptionsNameTheirCase) {
    // The query and fragment are there so that the HttpRequestException text below can show that
    // only the path is kept.
    const Uri fight = mkuri("http://www.example.com/fight.php?action=attack#top");
    EXPECT_STREQ(UrlMismatchException("/inventory.php", mkuri("http://www.example.com/main.php?x=1")).what(),
                 "Error loading URL: /inventory.php, received: http://www.example.com/main.php?x=1");
    const std::string mask(brimvane::kSecretMask);
    // The values of password and pwd are masked in both addresses, while b=2 stays readable.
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

TEST(RequestContext, StateIsReadableOnlyWhenLoadedForTheRequest) {
    testsupport::TestSession session;
    try {
        getStateRef(session.ref(std::string("PHPSESSID=abc123"), false));
        FAIL() << "state read without stateValid";
    } catch (const InternalError& e) {
        EXPECT_EQ(e.message(), "Invalid state while trying to read");
    }
    // Compares addresses: callers must get the session's own object, since a copy would have a
    // separate lock and state.
    EXPECT_EQ(&getStateRef(session.ref()), &session.data());
    EXPECT_TRUE(canReadState(session.ref()));
    EXPECT_FALSE(canReadState(session.ref(std::nullopt, false)));
}

TEST(RequestContext, ReadingAnUnsetPartIsAProgrammingError) {
    // Only the log queues and the interval depth are filled in; processing functions, connection,
    // session data and state flag stay unset.
    RefType background;
    background.logstuff = {std::make_shared<ActionQueue>(), std::make_shared<ActionQueue>()};
    background.otherstuff.intervalDepth = std::make_shared<std::atomic<int>>(0);
    EXPECT_THROW(background.processing(), InternalError);
    EXPECT_THROW(background.connection(), InternalError);
    EXPECT_THROW(background.sessiondata(), InternalError);
    EXPECT_THROW(background.isStateValid(), InternalError);
    // These two fail indirectly, the first through isStateValid() and the second through
    // processing().
    EXPECT_THROW(getStateRef(background), InternalError);
    EXPECT_THROW(getCachedStatus(background), InternalError);
}

TEST(RequestContext, CachedStatusRunsTheContextsStatusAction) {
    testsupport::TestSession session;
    session.setStatus("{\"status\":1}");
    EXPECT_EQ(getCachedStatus(session.ref()), "{\"status\":1}");
    // A changed status has to show at once, which proves that getCachedStatus keeps no reading of
    // its own.
    session.setStatus("{\"status\":2}");
    EXPECT_EQ(getCachedStatus(session.ref()), "{\"status\":2}");
}

TEST(PageOutcomes, GiveTheirPageAndUriInEitherCase) {
    PageOutcome loaded = LoadedPage{"page", mkuri("http://a/x.php")};
    // A relative reference comes back as it was given, without being resolved against a host.
    PageOutcome failed = FailedPage{"error page", mkuri("/error")};
    EXPECT_EQ(pageText(loaded), "page");
    EXPECT_EQ(pageUri(loaded).text(), "http://a/x.php");
    EXPECT_EQ(pageText(failed), "error page");
    EXPECT_EQ(pageUri(failed).text(), "/error");
}

}  // namespace
}  // namespace brimvane
