// The state document stored in the fake game server's action-bar document by
// one installation and merged back by another (a fresh state database).
#include "game/state_document.h"

#include <gtest/gtest.h>

#include "core/console.h"
#include "core/database.h"
#include "core/request_context.h"
#include "core/version.h"
#include "game/network.h"
#include "game/state.h"
#include "game/state_load.h"
#include "server/db_writers.h"
#include "support/fake_game_server.h"
#include "support/fake_game_session.h"
#include "support/test_support.h"

namespace brimvane {
namespace {

using Rows = std::map<std::string, std::string>;

// The plus signs stand for spaces in the query, so this names the same owner as the "for" field
// posted below. Both must agree for the fetch to find what was stored.
const std::string kActionbarFetch =
    "/actionbar.php?action=fetch&for=brimvane+" + brimvane::version + "+by+Ostrel&format=json";

// One installation: its own state directory and writers, one game session.
struct Installation {
    explicit Installation(const testsupport::FakeGameServer& server, const std::string& cookie)
        : session(server.baseUrl(), cookie) {
        // Each installation gets writers of its own, so two of them share no open database.
        session.data().stateDbRunner = makeStateDbRunner(std::make_shared<DbWriters>(DbFileKind::State));
    }
    // The flag is set on a copy; the session's own reference, used for loading, keeps its value.
    brimvane::RefType ref() {
        brimvane::RefType r = session.ref();
        r.stateValid = true;
        return r;
    }
    Rows rows(const std::string& table) {
        auto done = brimvane::newResultCell<std::vector<brimvane::DbRow>>();
        // Read through the same runner as the writes, so that writes queued earlier are already in
        // the result.
        session.data().stateDbRunner(ref(), [done, table](brimvane::Database& db) {
            done->fillFrom([&] { return brimvane::dbQuery(db, "SELECT name, value FROM " + table + ";", {}); });
        });
        Rows out;
        for (const auto& row : done->wait()) out[*row[0]] = *row[1];
        return out;
    }

    // Order matters: the directory must exist before the variable names it, and both come before
    // the session is built.
    testsupport::TempDir dir;
    testsupport::ScopedEnv base{"BRIMVANE_DIRECTORY", dir.path()};
    testsupport::FakeGameSession session;
};

TEST(StateDocumentOnTheGameServer, StoredSetsComeBackIntoAnotherInstallationsDatabase) {
    testsupport::FakeGameServer server;  // Testchar, ascension 5, day 2, 1000 turns
    // The extra page shows later that adding the state leaves the rest of the bar alone.
    server.setModes({{"actionbar", "{\"pages\":[\"keep me\"]}"}});
    ConsoleCapture console;
    {
        // The inner scope ends this installation before the next starts, so only the server
        // carries the state across.
        Installation home(server, "PHPSESSID=home1");
        loadStateFromDb(home.session.ref());
        // A lone "\xe9" is not valid UTF-8; it must survive the JSON text, the request and the
        // database unchanged.
        setState(home.ref(), "character", "skill", "kept \xe9");
        setState(home.ref(), "ascension", "af", "x");
        setState(home.ref(), "day", "df", "y");

        auto bar = brimvane::parseJsonBytes(brimvane::rawGet(home.ref(), kActionbarFetch));
        ASSERT_TRUE(bar && bar->is_object());
        (*bar)["brimvane state"] = makeStateJSON(home.ref(), brimvane::getApiInfo(home.ref()).turnsplayed);
        brimvane::rawPost(home.ref(), "/actionbar.php",
                     {{"action", "set"}, {"for", "brimvane " + brimvane::version + " by Ostrel"}, {"format", "json"},
                      {"bar", brimvane::dumpJsonBytes(*bar)}});
    }

    Installation away(server, "PHPSESSID=away1");
    loadStateFromDb(away.session.ref());
    auto bar = brimvane::parseJsonBytes(brimvane::rawGet(away.ref(), kActionbarFetch));
    ASSERT_TRUE(bar && bar->contains("brimvane state")) << server.actionbar();
    EXPECT_EQ(bar->at("pages"), brimvane::Json::parse("[\"keep me\"]"));
    std::string labels = loadStateJSON(away.ref(), brimvane::dumpJsonBytes(bar->at("brimvane state")));

    EXPECT_EQ(labels, "[\"day flags\",\"ascension flags\",\"skills\",\"account\"]");
    // The fresh database has no marker, hence "Nothing" beside the 1000 turns.
    EXPECT_TRUE(console.contains("server settings are recent (1000,Nothing)"));
    EXPECT_EQ(away.rows("character"), (Rows{{"skill", "kept \xe9"}}));
    // Ascension 5 and day 2 give the table names "ascension_5" and "day_5_2".
    EXPECT_EQ(away.rows("ascension_5"), (Rows{{"af", "x"}}));
    EXPECT_EQ(away.rows("day_5_2"), (Rows{{"df", "y"}}));
    EXPECT_EQ(getState(away.ref(), "character", "skill"), "kept \xe9");
}

}  // namespace
}  // namespace brimvane
