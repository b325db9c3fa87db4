/*
 * Writes small item files into a temporary working directory, loads them through a test session
 * and checks the lookups by id and by name. Several tests rewrite the file between two loads, so
 * the answer reveals whether the second load used the session's cache or the disk. The fixture
 * supplies one session per test; where a separate cache is needed, a test creates another session.
 */
#include "scripts/item_database.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/failures.h"
#include "gamedata/data_files.h"
#include "support/test_context.h"
#include "support/test_support.h"

namespace brimvane {
namespace {

class ItemDatabaseTest : public ::testing::Test {
protected:
    // The body runs after the members are set up, so this relative path is created inside the
    // temporary directory.
    ItemDatabaseTest() { std::filesystem::create_directories("cache/data"); }
    static void writeItems(const std::string& text) { testsupport::writeFile(kItemsCacheFile, text); }
    std::shared_ptr<const brimvane::ItemDatabase> load() { return loadItemDatabase(session_.ref()); }
    // A record that was not found gives nothing, so a failed lookup shows up as a failed
    // comparison instead of a null dereference.
    static std::optional<std::string> nameOf(const DataRecord* record) {
        return record ? recordField(*record, "name") : std::nullopt;
    }

    // The order matters: cwd_ needs the path of dir_, and destruction runs in reverse, so the
    // directory outlives both the session and the change of working directory.
    testsupport::TempDir dir_;
    testsupport::ScopedCwd cwd_{dir_.path()};
    testsupport::TestSession session_;
};

TEST_F(ItemDatabaseTest, IndexesByIdAndNameWithTheLaterRecordWinning) {
    // Positions 0 and 1 share id 1, and positions 0 and 2 share the name "a". So id 1 must find
    // "b", and the name "a" must find the record with id 3.
    writeItems("[[(\"name\",\"a\"),(\"id\",\"1\")],[(\"name\",\"b\"),(\"id\",\"1\")],[(\"name\",\"a\"),(\"id\",\"3\")]]");
    auto items = load();
    EXPECT_EQ(nameOf(items->byId(1)), "b");
    EXPECT_EQ(recordField(*items->byName("a"), "id"), "3");
    EXPECT_EQ(items->byId(2), nullptr);
    EXPECT_EQ(items->byName("c"), nullptr);
}

TEST_F(ItemDatabaseTest, IsLoadedOncePerSession) {
    writeItems("[[(\"name\",\"a\"),(\"id\",\"1\")]]");
    auto first = load();
    writeItems("[[(\"name\",\"changed\"),(\"id\",\"1\")]]");
    // Compares the shared pointers, so an equal but newly loaded database would fail. The second
    // session below has its own cache and therefore sees the changed file.
    EXPECT_EQ(load(), first);
    EXPECT_EQ(nameOf(load()->byId(1)), "a");
    testsupport::TestSession otherSession;
    EXPECT_EQ(nameOf(loadItemDatabase(otherSession.ref())->byId(1)), "changed");
}

TEST_F(ItemDatabaseTest, AFailedLoadIsTriedAgainOnTheNextLookup) {
    EXPECT_THROW(load(), brimvane::InternalError);  // no file yet
    // This file exists but is no list of records; it must fail without being cached, just as the
    // absent one did.
    writeItems("not a list");
    EXPECT_THROW(load(), brimvane::InternalError);
    writeItems("[[(\"name\",\"a\"),(\"id\",\"1\")]]");
    EXPECT_EQ(nameOf(load()->byId(1)), "a");
}

TEST_F(ItemDatabaseTest, ABadRecordFailsOnlyItsIndexAndTheFileIsStillLoadedOnce) {
    struct Case {
        const char* records;
        bool idFails;  // else the index by name fails
    };
    // In turn: an id that is no whole number, no id, and no name. The first record is good in each
    // case, so the index that still works has something to find.
    const Case cases[] = {
        {"[[(\"name\",\"a\"),(\"id\",\"1\")],[(\"name\",\"c\"),(\"id\",\"x\")]]", true},
        {"[[(\"name\",\"a\"),(\"id\",\"1\")],[(\"name\",\"c\")]]", true},
        {"[[(\"name\",\"a\"),(\"id\",\"1\")],[(\"id\",\"2\")]]", false},
    };
    // The failure text of the index that fails, and what the other one finds.
    auto lookBoth = [](const ItemDatabase& items, bool idFails) {
        // Stays empty if the lookup does not throw, which the EXPECT_NE below then reports.
        std::string failure;
        try {
            if (idFails) items.byId(1);
            else items.byName("a");
        } catch (const brimvane::InternalError& e) {
            failure = e.what();
        }
        return std::make_pair(failure, idFails ? recordField(*items.byName("a"), "id") : nameOf(items.byId(1)));
    };
    for (const Case& c : cases) {
        // A new session for each case, as a shared one would keep serving the first case's
        // database.
        testsupport::TestSession session;
        writeItems(c.records);
        auto first = lookBoth(*loadItemDatabase(session.ref()), c.idFails);
        EXPECT_NE(first.first, "") << c.records;
        EXPECT_EQ(first.second, c.idFails ? "1" : "a") << c.records;
        // The file changed on disk is not read again: the first load serves.
        writeItems("[[(\"name\",\"a\"),(\"id\",\"7\")],[(\"name\",\"b\"),(\"id\",\"1\")]]");
        // The rewritten file has no bad record and gives "a" the id 7 and id 1 the name "b".
        // Reading it again would change both halves of the pair, so equality shows that the
        // failing index was cached too.
        EXPECT_EQ(lookBoth(*loadItemDatabase(session.ref()), c.idFails), first) << c.records;
    }
}

}  // namespace
}  // namespace brimvane
