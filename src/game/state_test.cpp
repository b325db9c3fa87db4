/*
 * Checks reading, changing and removing state values in the two places that hold them: the loaded
 * cell, seen through getState and stateSnapshot, and the database tables, seen through rows. A
 * change is made in memory and queued for the table that the current status names, together with a
 * marker row in the character table. The StateStoreTest fixture loads the state first, because
 * calls on an empty cell fail. The last test changes one name from several threads to show that
 * both places stay in step.
 */
#include "game/state.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "core/console.h"
#include "support/state_test_fixture.h"

namespace brimvane {
namespace {

using Rows = std::map<std::string, std::string>;

class StateStoreTest : public StateFixture {
protected:
    void SetUp() override { load(); }
};

TEST_F(StateStoreTest, ChangesReachMemoryAndTheTableOfTheirSetAndPeriodWithTheMarker) {
    brimvane::RefType r = ref();
    setState(r, "character", "skill", "1");
    setState(r, "ascension", "flag", "2");
    setState(r, "day", "fight.round", "3");
    setState(r, "session", "note", "");
    // Ascension and day stay the same, so later day values still go to day_12_3, but the marker
    // written with each later change is now 501 and replaces the earlier one.
    setStatus(501, 11, 3);
    setState(r, "day", "other", "4");
    unsetState(r, "day", "fight.round");

    EXPECT_EQ(getState(r, "character", "skill"), "1");
    EXPECT_EQ(getState(r, "session", "note"), "") << "an empty value is a value";
    EXPECT_EQ(getState(r, "day", "fight.round"), std::nullopt);
    EXPECT_EQ(getState(r, "day", "never"), std::nullopt);
    EXPECT_EQ(rows("character"), (Rows{{"skill", "1"}, {kStateChangeMarker, "501"}}));
    EXPECT_EQ(rows("ascension_12"), (Rows{{"flag", "2"}}));
    EXPECT_EQ(rows("day_12_3"), (Rows{{"other", "4"}}));
    EXPECT_EQ(rows(sessionTable()), (Rows{{"note", ""}}));
    EXPECT_EQ(stateSnapshot(r).character, (brimvane::StateSet{{"skill", "1"}}))
        << "the marker is written to the database only";
}

TEST_F(StateStoreTest, RemovingAnAbsentNameChangesNothingButStillWritesTheMarker) {
    setStatus(777, 11, 3);
    // The marker goes to the character table whichever set is named, so a removal from the
    // ascension set shows up there.
    unsetState(ref(), "ascension", "absent");
    EXPECT_EQ(rows("ascension_12"), Rows{});
    EXPECT_EQ(rows("character"), (Rows{{kStateChangeMarker, "777"}}));
}

TEST_F(StateStoreTest, RefusedCallsChangeAndQueueNothing) {
    brimvane::StateMaps before = stateSnapshot(ref());
    // Taken before the refused calls: a call that queued its write first and failed afterwards
    // would show in this count.
    int queuedBefore = queued_;
    struct Case {
        std::string what, set;
        brimvane::RefType context;
        std::string failure;
    };
    std::vector<Case> cases;
    // Set names must match exactly, case included, so "Character" and "DAY" are refused just like
    // the unknown "fight" and the empty name.
    for (std::string set : {"Character", "fight", "DAY", ""})
        cases.push_back({"set name " + set, set, ref(), "InternalError \"Invalid state table type: " + set + "\""});
    cases.push_back({"state not valid", "day", ref(false), "InternalError \"Invalid state while trying to read\""});
    cases.push_back({"no session id", "session", session_.ref(std::string("other=1")),
                     "InternalError \"No PHPSESSID session id in the cookie for the session state table\""});
    for (const auto& c : cases) {
        auto expectFailure = [&](auto&& call) {
            try {
                call();
                ADD_FAILURE() << c.what << ": no failure";
            } catch (const brimvane::InternalError& e) {
                EXPECT_EQ(e.what(), c.failure) << c.what;
            }
        };
        expectFailure([&] { setState(c.context, c.set, "x", "1"); });
        expectFailure([&] { unsetState(c.context, c.set, "x"); });
        // A read of the session set is answered from memory and needs no table name, so a missing
        // session id is expected to stop only the two changing calls.
        if (c.what != "no session id") expectFailure([&] { (void)getState(c.context, c.set, "x"); });
    }
    EXPECT_EQ(stateSnapshot(ref()), before);
    EXPECT_EQ(queued_, queuedBefore);
}

// Uses a bare TestSession because the fixture's SetUp would already have loaded the state. The
// reset must fail too, even though there is no fight value to remove.
TEST(StateStoreUnloaded, CallsBeforeTheFirstLoadFail) {
    testsupport::TestSession session;
    session.setStatus(testsupport::statusJson("Hero", 1, 1, 1));
    EXPECT_THROW(getState(session.ref(), "day", "x"), brimvane::InternalError);
    EXPECT_THROW(setState(session.ref(), "day", "x", "1"), brimvane::InternalError);
    EXPECT_THROW(uglyhack_resetFightState(session.ref()), brimvane::InternalError);
}

TEST_F(StateStoreTest, AfterTheDayChangesADayValueGoesToTheNewDaysTableBeforeAnyReload) {
    setStatus(600, 11, 4);
    // The cell still holds day 3, but the table is chosen from the status at the time of the
    // change. The value is therefore in day_12_4 when the next load reads that table.
    setState(ref(), "day", "fresh", "yes");
    EXPECT_EQ(rows("day_12_4"), (Rows{{"fresh", "yes"}}));
    EXPECT_EQ(rows("day_12_3"), Rows{});
}

TEST_F(StateStoreTest, ResettingTheFightStateRemovesOnlyFightDotNamesEachWithItsMarker) {
    brimvane::RefType r = ref();
    // "fighter" lacks the dot and "Fight.x" differs in case, so only "fight.a" and "fight.b"
    // match: two values with two queued actions each give the 4 below.
    for (const char* name : {"fight.b", "fight.a", "fighter", "Fight.x", "other"}) setState(r, "day", name, "v");
    int queuedBefore = queued_;
    uglyhack_resetFightState(r);
    EXPECT_EQ(queued_ - queuedBefore, 4) << "a removal and a marker write per fight value";
    Rows rest{{"Fight.x", "v"}, {"fighter", "v"}, {"other", "v"}};
    EXPECT_EQ(stateSnapshot(r).day, (brimvane::StateSet(rest.begin(), rest.end())));
    EXPECT_EQ(rows("day_12_3"), rest);

    queuedBefore = queued_;
    uglyhack_resetFightState(r);
    EXPECT_EQ(queued_, queuedBefore) << "nothing to remove, nothing queued";
}

// Holds only if memory is changed and the write queued as one step. Otherwise thread A could
// change memory before B but queue its write after B, leaving B's value in memory and A's in the
// file.
TEST_F(StateStoreTest, ConcurrentChangesLeaveTheDatabaseAsMemory) {
    // Four threads change one name at the same moment, round after round;
    // after each round the file must hold the value that memory holds.
    constexpr int kThreads = 4, kRounds = 150;
    std::vector<std::string> mismatches;
    // The barrier runs this on one thread once all four have arrived and before any is let go, so
    // no change is under way and mismatches needs no lock. std::barrier requires the function to
    // be noexcept.
    auto compare = [&]() noexcept {
        std::optional<std::string> inMemory = getState(ref(), "ascension", "shared");
        Rows inDb = rows("ascension_12");
        std::optional<std::string> stored;
        if (inDb.count("shared")) stored = inDb["shared"];
        if (inMemory != stored) mismatches.push_back(brimvane::showValue(inMemory) + " vs " + brimvane::showValue(stored));
    };
    std::barrier round(kThreads, compare);
    auto worker = [&](int t) {
        brimvane::RefType r = ref();
        for (int i = 0; i < kRounds; ++i) {
            // In each round exactly one thread removes and three set: in round 5 it is thread 3,
            // as 5 + 3 = 8. Values such as "2/17" name the thread and round that wrote them.
            if ((i + t) % 4 == 0) unsetState(r, "ascension", "shared");
            else setState(r, "ascension", "shared", std::to_string(t) + "/" + std::to_string(i));
            round.arrive_and_wait();
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
    for (auto& t : threads) t.join();
    // The message is built only when the expectation fails, so front() is never called on an empty
    // vector.
    EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " rounds differ, e.g. " << mismatches.front();
}

}  // namespace
}  // namespace brimvane
