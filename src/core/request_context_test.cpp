/*
 * Checks which parts of a request context can be read and how a missing part fails. Most cases
 * take their contexts from a test session, while the background case builds a bare one by hand.
 * The status test goes through the context's status action to the session's current text.
 */
#include "core/request_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "core/failures.h"
#include "core/status_reading.h"
#include "support/test_context.h"

namespace brimvane {
namespace {

TEST(RequestContext, StateIsReadableOnlyWhenLoadedForTheRequest) {
    testsupport::TestSession session;
    // Caught by hand because the message matters too: an unset flag raises the same exception type
    // with another text.
    try {
        getStateRef(session.ref(std::string("PHPSESSID=abc123"), false));
        FAIL() << "state read without stateValid";
    } catch (const InternalError& e) {
        EXPECT_EQ(e.message(), "Invalid state while trying to read");
    }
    // Compares addresses, so the result must be the session's own data and not a copy.
    EXPECT_EQ(&getStateRef(session.ref()), &session.data());
    EXPECT_TRUE(canReadState(session.ref()));
    EXPECT_FALSE(canReadState(session.ref(std::nullopt, false)));
}

TEST(RequestContext, ReadingAnUnsetPartIsAProgrammingError) {
    // Only the log channels and the interval depth are filled in; the processing functions,
    // connection, session data and validity flag stay unset.
    RefType background;
    background.logstuff = {std::make_shared<ActionQueue>(), std::make_shared<ActionQueue>()};
    background.otherstuff.intervalDepth = std::make_shared<std::atomic<int>>(0);
    EXPECT_THROW(background.processing(), InternalError);
    EXPECT_THROW(background.connection(), InternalError);
    EXPECT_THROW(background.sessiondata(), InternalError);
    EXPECT_THROW(background.isStateValid(), InternalError);
    EXPECT_THROW(getStateRef(background), InternalError);
    EXPECT_THROW(getCachedStatus(background), InternalError);
}

TEST(RequestContext, CachedStatusRunsTheContextsStatusAction) {
    testsupport::TestSession session;
    session.setStatus("{\"status\":1}");
    EXPECT_EQ(getCachedStatus(session.ref()), "{\"status\":1}");
    // The second read must show the new text, so a reading kept inside getCachedStatus would fail
    // here.
    session.setStatus("{\"status\":2}");
    EXPECT_EQ(getCachedStatus(session.ref()), "{\"status\":2}");
}

}  // namespace
}  // namespace brimvane
