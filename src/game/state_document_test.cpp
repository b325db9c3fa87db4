/*
 * Checks building, merging and rewriting the state document against a real SQLite file. Local
 * values read "local" and document values "server", so each test can tell where a set came from.
 * Most tests start from the fixture's second login, change one thing in the document, status or
 * database, and compare memory, tables and console lines afterwards. realRunner_ reaches the
 * database directly, which lets tests plant rows, triggers or open transactions that memory knows
 * nothing of.
 */
#include "game/state_document.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/console.h"
#include "support/state_test_fixture.h"

namespace brimvane {
namespace {

using Rows = std::map<std::string, std::string>;

const std::string kServerCharacter = "fromList [(\"skill\",\"server\")]";
const std::string kServerAscension = "fromList [(\"af\",\"server\")]";
const std::string kServerDay = "fromList [(\"df\",\"server\")]";

// The defaults fit the fixture's local state: same character, ascension and day, and 600 turns
// against the marker's 500. An unchanged Doc is therefore merged in full, and a test needs to
// alter only the part it is about.
struct Doc {
    std::string name = "Hero";
    std::string ascension = "12";
    std::string ascensionDay = "12-3";
    std::optional<std::string> turns = std::string("600");
    std::string characterState = kServerCharacter;
    std::string ascensionState = kServerAscension;
    std::string dayState = kServerDay;

    std::string text() const {
        brimvane::Json doc = brimvane::Json::object();
        doc["character"] = {{"name", name}, {"state", characterState}};
        doc["ascension"] = {{"ascension", ascension}, {"state", ascensionState}};
        doc["day"] = {{"ascension-day", ascensionDay}, {"state", dayState}};
        // An empty optional leaves out the whole "timestamp" group, which is a different case from
        // a group without "turnsplayed".
        if (turns) doc["timestamp"] = {{"turnsplayed", *turns}};
        return doc.dump();
    }
};

// Hero at ascension 12, day 3, with one local value per set, loaded in a
// second login session so that memory holds the marker (500) as stored.
class StateDocumentTest : public StateFixture {
protected:
    void SetUp() override { setUpLocalState(); }

    void setUpLocalState() {
        // The counter makes both cookies new on each call, so a test that calls this again gets
        // fresh sessions instead of one already loaded.
        ++logins_;
        cookie_ = "PHPSESSID=first" + std::to_string(logins_);
        load();
        setState(ref(), "character", "skill", "local");
        setState(ref(), "ascension", "af", "local");
        setState(ref(), "day", "df", "local");
        cookie_ = "PHPSESSID=second" + std::to_string(logins_);
        // Needed for the marker: the first session stored it in the table, and this load brings it
        // into memory, where the merge looks for it.
        load();
    }
    int logins_ = 0;

    // Whether the state database's handle is inside a transaction, once
    // everything queued before has run.
    bool transactionOpen() {
        auto open = brimvane::newResultCell<bool>();
        // sqlite3_get_autocommit gives 0 between a BEGIN and its COMMIT or ROLLBACK, hence the
        // comparison with 0.
        realRunner_(ref(), [open](brimvane::Database& db) { open->setValue(sqlite3_get_autocommit(db.handle()) == 0); });
        return open->wait();
    }

    // The three tables hold exactly the in-memory sets.
    void expectTablesAsMemory(const std::string& what) {
        // Whole tables are compared, so both a missing row and a leftover one fail. The table
        // names below hold only for ascension 12 and day 3.
        brimvane::StateMaps maps = stateSnapshot(ref());
        EXPECT_EQ(rows("character"), Rows(maps.character.begin(), maps.character.end())) << what;
        EXPECT_EQ(rows("ascension_12"), Rows(maps.ascension.begin(), maps.ascension.end())) << what;
        EXPECT_EQ(rows("day_12_3"), Rows(maps.day.begin(), maps.day.end())) << what;
    }
};

TEST_F(StateDocumentTest, TheDocumentHoldsTheThreeSetsAndTheGivenTurnCount) {
    // The quote is escaped twice: the printed map turns a"b into a\"b, and JSON then escapes both
    // the backslash and the quote, which gives three backslashes in the expected text.
    setState(ref(), "day", "q", "a\"b");
    ConsoleCapture console;
    // The time stamp is the count passed in, here 1234, while the marker inside the character set
    // stays at 500.
    brimvane::Json doc = makeStateJSON(ref(), 1234);
    EXPECT_EQ(brimvane::dumpJsonBytes(doc),
              "{\"character\":{\"name\":\"Hero\",\"state\":\"fromList [(\\\"skill\\\",\\\"local\\\"),"
              "(\\\"turnsplayed last state change\\\",\\\"500\\\")]\"},"
              "\"ascension\":{\"ascension\":\"12\",\"state\":\"fromList [(\\\"af\\\",\\\"local\\\")]\"},"
              "\"day\":{\"ascension-day\":\"12-3\",\"state\":\"fromList [(\\\"df\\\",\\\"local\\\"),"
              "(\\\"q\\\",\\\"a\\\\\\\"b\\\")]\"},"
              "\"timestamp\":{\"turnsplayed\":\"1234\"}}");
    EXPECT_EQ(console.lines(),
              (std::vector<std::string>{"new server settings timestamp: (1234,{\"turnsplayed\":\"1234\"})"}));
}

TEST_F(StateDocumentTest, BuildingTheDocumentNeedsTheSessionEntries) {
    for (const char* entry : {"character", "ascension number", "day"}) {
        // Restores the entry removed in the previous pass, so that just one is missing each time.
        setUpLocalState();
        unsetState(ref(), "session", entry);
        EXPECT_THROW(makeStateJSON(ref(), 1), brimvane::InternalError) << entry;
    }
    // The loop ended with "day" removed. All three entries are set again here, so the bad number
    // is the only thing left to refuse.
    setState(ref(), "session", "day", "three");
    setState(ref(), "session", "ascension number", "12");
    setState(ref(), "session", "character", "Hero");
    EXPECT_THROW(makeStateJSON(ref(), 1), brimvane::InternalError) << "a day that is not a whole number";
}

TEST_F(StateDocumentTest, MergeTakesTheSetsThatBelongToThisCharacterAscensionAndDay) {
    struct Case {
        std::string what;
        Doc doc;
        std::string labels;
        // One flag for each set, because a merge may stop part way: another day still takes the
        // character and ascension sets.
        bool character, ascension, day;  // taken from the document
        std::string consoleLine;
    };
    Doc base;
    // Changes a copy, so no case inherits the alteration of an earlier one.
    auto with = [&](auto change) {
        Doc d = base;
        change(d);
        return d;
    };
    const std::string all = "[\"day flags\",\"ascension flags\",\"skills\",\"account\"]";
    std::vector<Case> cases{
        {"same day", base, all, true, true, true, "server settings are recent (600,Just \"500\")"},
        {"other character", with([](Doc& d) { d.name = "Other"; }), "[\"Nothing\"]", false, false, false,
         "loading character state"},
        {"earlier ascension", with([](Doc& d) { d.ascension = "11"; }), "[\"skills\",\"account\"]", true, false,
         false, "loading ascension state"},
        {"other day", with([](Doc& d) { d.ascensionDay = "12-2"; }),
         "[\"ascension flags\",\"skills\",\"account\"]", true, true, false, "loading day state"},
        {"day with a leading zero", with([](Doc& d) { d.ascensionDay = "12-03"; }),
         "[\"ascension flags\",\"skills\",\"account\"]", true, true, false, "loading day state"},
        {"older time stamp", with([](Doc& d) { d.turns = "499"; }), "[\"Nothing\"]", false, false, false,
         "server settings are old (499,Just \"500\")"},
        {"equal time stamp", with([](Doc& d) { d.turns = "500"; }), all, true, true, true,
         "server settings are recent (500,Just \"500\")"},
        {"no time stamp", with([](Doc& d) { d.turns.reset(); }), "[\"Nothing\"]", false, false, false,
         "no turnsplayed timestamp for server settings"},
    };
    for (const auto& c : cases) {
        setUpLocalState();  // the same local state for every case
        realRunner_(ref(), [](brimvane::Database& db) {
            // Inserted behind memory's back. The row disappears only if the table is emptied and
            // written anew, which proves the rewrite also for the cases that take nothing.
            brimvane::dbExec(db, "INSERT INTO character(name, value) VALUES('stray', 'row');", {});
        });
        brimvane::StateMaps before = stateSnapshot(ref());
        ConsoleCapture console;
        EXPECT_EQ(loadStateJSON(ref(), c.doc.text()), c.labels) << c.what;
        EXPECT_TRUE(console.contains(c.consoleLine)) << c.what;
        EXPECT_TRUE(console.contains("storing loaded settings.")) << c.what;

        brimvane::StateMaps after = stateSnapshot(ref());
        // The document has no session set, so a merge must leave this one alone.
        EXPECT_EQ(after.session, before.session) << c.what;
        EXPECT_EQ(after.character.at("skill"), c.character ? "server" : "local") << c.what;
        EXPECT_EQ(after.ascension.at("af"), c.ascension ? "server" : "local") << c.what;
        EXPECT_EQ(after.day.at("df"), c.day ? "server" : "local") << c.what;
        expectTablesAsMemory(c.what);  // rewritten in every case; the stray row is gone
    }
}

TEST_F(StateDocumentTest, MergeAndRewriteRefuseWhenTheStatusIsNoLongerOfTheLoadedState) {
    brimvane::StateMaps before = stateSnapshot(ref());
    Rows characterRows = rows("character");
    int queuedBefore = queued_;
    struct Case {
        std::string what, name;
        // The status counts ascensions already finished, one less than the number in the key: 11
        // stands for ascension 12, and 12 for ascension 13.
        long long ascensions, day;
    };
    for (const Case& c : {Case{"another character", "Other", 11, 3}, Case{"another day", "Hero", 11, 4},
                          Case{"another ascension", "Hero", 12, 1}}) {
        session_.setStatus(testsupport::statusJson(c.name, 500, c.ascensions, c.day));
        EXPECT_THROW(loadStateJSON(ref(), Doc{}.text()), brimvane::InternalError) << c.what;
        // Both entry points are tried, since each makes the check itself before changing anything.
        EXPECT_THROW(storeLoadedSettings(ref()), brimvane::InternalError) << c.what;
        EXPECT_EQ(stateSnapshot(ref()), before) << c.what;
    }
    try {
        session_.setStatus(testsupport::statusJson("Other", 500, 11, 3));
        // The ascension and day match here and only the name differs, so the message must show
        // both states in full to be of use.
        storeLoadedSettings(ref());
        ADD_FAILURE() << "the rewrite went to another character";
    } catch (const brimvane::InternalError& e) {
        EXPECT_EQ(e.message(), "Not storing the state of \"Hero\" (ascension 12, day 3): the game status is of "
                               "\"Other\" (ascension 12, day 3)");
    }
    EXPECT_EQ(queued_, queuedBefore) << "nothing was queued";
    // Set back before the table is read, because the state runner names the file from the status.
    setStatus(500, 11, 3);
    EXPECT_EQ(rows("character"), characterRows);
    // The refusal must come before anything reaches the runner; otherwise a file for the other
    // character could have been created.
    EXPECT_FALSE(std::filesystem::exists(brimvane::filePathFor("state", "character-Other.state.sqlite3")));
}

TEST_F(StateDocumentTest, WithoutALocalMarkerAnyStampedDocumentIsRecentAndAnEmptySetEmpties) {
    // Removes the stored marker, but the current session still holds it in memory. The new cookie
    // and load below are what make it absent there too.
    realRunner_(ref(), [](brimvane::Database& db) { brimvane::dbExec(db, "DELETE FROM character;", {}); });
    cookie_ = "PHPSESSID=fresh";
    load();
    // A precondition: with the marker still present, the document's count of 1 would be old and
    // the test would check something else.
    ASSERT_EQ(stateSnapshot(ref()).character.count(kStateChangeMarker), 0u);
    Doc doc;
    doc.turns = "1";
    // A readable empty map is a value to take, not a missing one, so the local day entry must go
    // from memory and table.
    doc.dayState = "fromList []";
    ConsoleCapture console;
    loadStateJSON(ref(), doc.text());
    EXPECT_TRUE(console.contains("server settings are recent (1,Nothing)"));
    EXPECT_TRUE(stateSnapshot(ref()).day.empty());
    EXPECT_EQ(rows("day_12_3"), Rows{});
}

TEST_F(StateDocumentTest, AChangeMadeWhileTheRewriteIsQueuedIsNotErasedByIt) {
    // At the moment the rewrite is handed to the writer, a change is made: at
    // once when nothing holds the state lock, else from a thread that waits
    // for it. Either way memory and database must agree afterwards.
    brimvane::SessionDataType& data = session_.data();
    auto stateLockIsFree = [&data] {
        bool free = false;
        // Tried from a second thread, because calling try_lock on a std::mutex from the thread
        // that already holds it is undefined.
        std::thread probe([&] {
            free = data.stateMutex.try_lock();
            if (free) data.stateMutex.unlock();
        });
        probe.join();
        return free;
    };
    auto setLate = [](const brimvane::RefType& r) {
        // Caught here because setLate may run as a thread function, and an exception leaving one
        // ends the program.
        try {
            setState(r, "character", "late", "v");
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    };
    std::atomic<bool> armed{false};
    std::thread other;
    data.stateDbRunner = [&](const brimvane::RefType& r, brimvane::DbAction action) {
        // The exchange lets only the first queued action trigger the late change. The write that
        // setState itself queues comes back through this runner and passes straight on.
        if (armed.exchange(false)) {
            // With the lock free, the late write is queued ahead of the rewrite and then deleted
            // by it, which the checks below would show. With the lock held, a direct call would
            // block forever, so another thread waits for it.
            if (stateLockIsFree()) setLate(r);
            else other = std::thread(setLate, r);
        }
        realRunner_(r, std::move(action));
    };
    armed = true;
    loadStateJSON(ref(), Doc{}.text());
    // Joined before the checks so that the late change is complete; destroying a thread that is
    // still joinable would also end the program.
    if (other.joinable()) other.join();

    EXPECT_FALSE(armed) << "the rewrite was queued";
    EXPECT_EQ(stateSnapshot(ref()).character.at("late"), "v");
    Rows character = rows("character");
    EXPECT_EQ(character["late"], "v");
    EXPECT_EQ(character["skill"], "server") << "the rewrite ran";
}

TEST_F(StateDocumentTest, AMalformedDocumentChangesNeitherMemoryNorDatabase) {
    auto member = [](Doc d, const std::string& group, const std::string& drop) {
        auto json = brimvane::Json::parse(d.text());
        // An empty `drop` removes the whole group, otherwise one member of it.
        if (drop.empty()) json.erase(group);
        else json[group].erase(drop);
        return json.dump();
    };
    Doc badCharacterState;
    badCharacterState.characterState = "not a map";
    Doc badDayState;
    // The day set is the last to be read. The character and ascension maps have been read by then,
    // so this case shows that neither was put into memory early.
    badDayState.dayState = "fromList [(\"x\"";
    Doc manyTurns;
    manyTurns.turns = "many";
    Doc runawayState;
    // Deep nesting must be refused with an ordinary error; a reader that recursed once for each
    // parenthesis without a limit could exhaust the stack.
    runawayState.characterState = std::string(100000, '(');
    std::vector<std::pair<std::string, std::string>> cases{
        {"not JSON", "not json"},
        {"not an object", "[]"},
        {"a member that is not an object", "{\"character\":\"Hero\"}"},
        {"a leaf that is not a text", "{\"character\":{\"name\":1}}"},
        {"a time stamp without turns", member(Doc{}, "timestamp", "turnsplayed")},
        {"turns that are not a number", manyTurns.text()},
        {"no character", member(Doc{}, "character", "")},
        {"no character name", member(Doc{}, "character", "name")},
        {"no character state", member(Doc{}, "character", "state")},
        {"a character state that is not a map", badCharacterState.text()},
        {"no ascension", member(Doc{}, "ascension", "")},
        {"no ascension-day", member(Doc{}, "day", "ascension-day")},
        {"a day state that is not a map", badDayState.text()},
        {"a character state of runaway parentheses", runawayState.text()},
        {"runaway JSON nesting", std::string(100000, '[') + std::string(100000, ']')},
        {"runaway JSON nesting inside a member", "{\"character\":" + std::string(100000, '[')},
    };
    brimvane::StateMaps before = stateSnapshot(ref());
    Rows characterRows = rows("character");
    int queuedBefore = queued_;
    for (const auto& [what, text] : cases) {
        EXPECT_THROW(loadStateJSON(ref(), text), std::exception) << what;
        // Checked after each document, so a partial change is reported under the case that made
        // it.
        EXPECT_EQ(stateSnapshot(ref()), before) << what;
    }
    EXPECT_EQ(queued_, queuedBefore) << "no rewrite was queued";
    EXPECT_EQ(rows("character"), characterRows);

    try {
        loadStateJSON(ref(), runawayState.text());
        ADD_FAILURE() << "runaway parentheses were read";
    } catch (const brimvane::InternalError& e) {
        EXPECT_EQ(e.message(), "The state document's \"character\" state is not a name/value map");
    }
}

TEST_F(StateDocumentTest, AFailedRewriteIsRolledBackAndLeavesNoOpenTransaction) {
    realRunner_(ref(), [](brimvane::Database& db) {
        // Fires on the first insert into the day table, when the character and ascension tables
        // have already been rewritten. ABORT undoes only the failing statement and leaves the
        // transaction open, so the earlier work disappears only through an explicit rollback.
        brimvane::dbExec(db, "CREATE TRIGGER refuse BEFORE INSERT ON day_12_3 BEGIN SELECT RAISE(ABORT, 'forced'); END;",
                    {});
    });
    Rows characterBefore = rows("character");
    ConsoleCapture console;
    EXPECT_THROW(loadStateJSON(ref(), Doc{}.text()), std::exception);
    EXPECT_TRUE(console.contains("  for query: INSERT OR REPLACE INTO day_12_3(name, value) VALUES(?, ?);"));
    EXPECT_FALSE(console.contains("storing loaded settings."));

    EXPECT_FALSE(transactionOpen());
    EXPECT_EQ(rows("character"), characterBefore) << "the deleted rows came back";

    // Goes to the ascension table because the trigger still refuses inserts into the day table.
    setState(ref(), "ascension", "later", "write");
    EXPECT_EQ(rows("ascension_12").count("later"), 1u) << "later writes still reach the file";
}

// SQLite does not nest transactions, so a second BEGIN is an error. The rollback must run for that
// failure too, or each later rewrite would fail in the same way.
TEST_F(StateDocumentTest, ARewriteWhoseBeginFailsLeavesNoOpenTransaction) {
    // A transaction left open on the handle makes the rewrite's "BEGIN" fail.
    realRunner_(ref(), [](brimvane::Database& db) { brimvane::dbExec(db, "BEGIN", {}); });
    ConsoleCapture console;
    EXPECT_THROW(loadStateJSON(ref(), Doc{}.text()), brimvane::SqliteError);
    EXPECT_TRUE(console.contains("  for query: BEGIN"));
    EXPECT_FALSE(console.contains("storing loaded settings."));
    EXPECT_FALSE(transactionOpen());

    // Still counted as recent: the first call had already merged the document into memory, and its
    // character set has no marker to compare with.
    loadStateJSON(ref(), Doc{}.text());
    EXPECT_EQ(rows("character")["skill"], "server") << "the next rewrite is committed";
}

}  // namespace
}  // namespace brimvane
