/*
 * Loads state through the fixture and checks when the tables are read, what ends up in memory and
 * what stays in the database. Tests change the key through setStatus or cookie_ and load again.
 * Console lines, the count of queued writer actions and the size of the script cache tell a real
 * read from a skipped one. Failing loads are checked against the state held before them.
 */
#include "game/state_load.h"

#include <gtest/gtest.h>

#include "core/console.h"
#include "support/state_test_fixture.h"

namespace brimvane {
namespace {

using Rows = std::map<std::string, std::string>;

class StateLoadTest : public StateFixture {
protected:
    size_t cachedScripts() {
        return session_.data().luaCache.with([](auto& cache) { return cache.size(); });
    }
    // A null script will do, as cachedScripts() counts entries and looks at none of them.
    void cacheAScript() {
        session_.data().luaCache.with([](auto& cache) { cache[{"scripts/automate.lua", 2}] = nullptr; });
    }
};

TEST_F(StateLoadTest, FirstLoadCreatesTheFourTablesAndTheSessionEntriesFromTheStatus) {
    ConsoleCapture console;
    brimvane::StateMaps maps = load();
    // The order matters: the database is opened only once the load has begun, and the session
    // entries are made after that, inside the load's action.
    EXPECT_EQ(console.lines(),
              (std::vector<std::string>{"loading state from DB...", "opening state db: character-Hero.state.sqlite3",
                                        "DB:Retrieving session data...", "DB:retrieved name=Hero"}));
    EXPECT_EQ(maps.session, (brimvane::StateSet{{"character", "Hero"},
                                           {"pwd", "0123456789abcdef"},
                                           {"ascension number", "12"},
                                           {"day", "3"}}));
    EXPECT_TRUE(maps.character.empty() && maps.ascension.empty() && maps.day.empty());
    EXPECT_EQ(tables(), (std::vector<std::string>{"ascension_12", "character", "day_12_3", sessionTable()}));
    EXPECT_EQ(rows(sessionTable()), Rows{}) << "the four session entries are never stored";
}

TEST_F(StateLoadTest, TheSameKeyReadsNoTableAndKeepsTheScriptCache) {
    load();
    cacheAScript();
    // An unchanged key returns before readStateTables, so not even a read may be queued.
    int queuedBefore = queued_;
    ConsoleCapture console;
    load();
    EXPECT_TRUE(console.lines().empty());
    EXPECT_EQ(queued_, queuedBefore);
    EXPECT_EQ(cachedScripts(), 1u);
}

TEST_F(StateLoadTest, ADayChangeReloadsSeesQueuedChangesAndEmptiesTheScriptCache) {
    load();
    // These changes may still be queued when the next load starts. Its read goes through the same
    // writer behind them, so "skill" must be found.
    setState(ref(), "character", "skill", "kept");
    setState(ref(), "day", "old day", "gone");
    cacheAScript();
    // Ascension 12 stays and the day goes from 3 to 4, so the load turns to day_12_4 and "old day"
    // stays behind in day_12_3.
    setStatus(700, 11, 4);
    ConsoleCapture console;
    brimvane::StateMaps maps = load();
    EXPECT_TRUE(console.contains("loading state from DB..."));
    // The marker shows in memory here because the load takes every row of the character table. It
    // is 500 because both changes came before the status went to 700.
    EXPECT_EQ(maps.character, (brimvane::StateSet{{"skill", "kept"}, {kStateChangeMarker, "500"}}));
    EXPECT_TRUE(maps.day.empty());
    EXPECT_EQ(maps.session.at("day"), "4");
    EXPECT_EQ(cachedScripts(), 0u);
    EXPECT_EQ(stateSnapshot(ref()), maps);
    std::vector<std::string> all = tables();
    EXPECT_NE(std::find(all.begin(), all.end(), "day_12_4"), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), sessionTable("4")), all.end());
}

TEST_F(StateLoadTest, ANewLoginSessionReloadsWithFreshSessionEntries) {
    load();
    setState(ref(), "session", "note", "first login");
    // Only the login session differs, which is enough to change the key and the session table's
    // name.
    cookie_ = "PHPSESSID=zz99";
    brimvane::StateMaps maps = load();
    EXPECT_EQ(maps.session.count("note"), 0u);
    EXPECT_EQ(maps.session.at("character"), "Hero");
}

TEST_F(StateLoadTest, StoredSessionRowsAreUsedOnlyWhenTheyNameTheCharacter) {
    load();
    setState(ref(), "session", "note", "stored");
    cookie_ = "PHPSESSID=other1";  // force a reload of the same tables below
    load();
    cookie_ = "PHPSESSID=abc123";
    brimvane::StateMaps withoutCharacter = load();
    EXPECT_EQ(withoutCharacter.session.count("note"), 0u) << "no stored \"character\": the status gives the set";
    EXPECT_EQ(rows(sessionTable()), (Rows{{"note", "stored"}})) << "the stored rows stay";

    setState(ref(), "session", "character", "Stored Name");
    cookie_ = "PHPSESSID=other1";
    load();
    cookie_ = "PHPSESSID=abc123";
    brimvane::StateMaps withCharacter = load();
    // The stored name differs from the status's "Hero" to show which one wins. No "pwd",
    // "ascension number" or "day" is filled in beside it.
    EXPECT_EQ(withCharacter.session, (brimvane::StateSet{{"character", "Stored Name"}, {"note", "stored"}}));
}

TEST_F(StateLoadTest, ABadRowFailsTheLoadLeavingCellAndCacheAsTheyWere) {
    brimvane::StateMaps first = load();
    cacheAScript();
    // The table is made ahead of the load with a value column that admits NULL; the load's own
    // create step leaves it in place.
    realRunner_(ref(), [](brimvane::Database& db) {
        brimvane::dbExec(db, "CREATE TABLE ascension_13(name TEXT, value TEXT);", {});
        brimvane::dbExec(db, "INSERT INTO ascension_13(name, value) VALUES('broken', NULL);", {});
    });
    // The 12 here leads to ascension 13, so this load meets the bad row.
    setStatus(900, 12, 1);
    try {
        load();
        ADD_FAILURE() << "a NULL value loaded";
    } catch (const brimvane::InternalError& e) {
        EXPECT_EQ(e.what(), std::string("InternalError \"Error loading state from database\""));
    }
    // The bad row sits in the third of four tables, after the session and character sets have been
    // read, so an equal snapshot shows that no half-read state reaches the cell.
    EXPECT_EQ(stateSnapshot(ref()), first);
    EXPECT_EQ(cachedScripts(), 1u);
    EXPECT_EQ(rows("character"), Rows{}) << "the writer goes on with the next action";
}

// The failure must come before the cell is replaced, so the state of the first cookie is still
// there once that cookie is back.
TEST_F(StateLoadTest, ACookieWithoutSessionIdFailsTheLoadAndChangesNothing) {
    load();
    cookie_ = "nothing=here";
    EXPECT_THROW(load(), brimvane::InternalError);
    cookie_ = "PHPSESSID=abc123";
    EXPECT_EQ(stateSnapshot(ref()).session.at("character"), "Hero");
}

}  // namespace
}  // namespace brimvane
