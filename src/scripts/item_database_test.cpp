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
    ItemDatabaseTest() { std::filesystem::create_directories("cache/data"); }
    static void writeItems(const std::string& text) { testsupport::writeFile(kItemsCacheFile, text); }
    std::shared_ptr<const brimvane::ItemDatabase> load() { return loadItemDatabase(session_.ref()); }
    static std::optional<std::string> nameOf(const DataRecord* record) {
        return record ? recordField(*record, "name") : std::nullopt;
    }

    testsupport::TempDir dir_;
    testsupport::ScopedCwd cwd_{dir_.path()};
    testsupport::TestSession session_;
};

TEST_F(ItemDatabaseTest, IndexesByIdAndNameWithTheLaterRecordWinning) {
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
    EXPECT_EQ(load(), first);
    EXPECT_EQ(nameOf(load()->byId(1)), "a");
    testsupport::TestSession otherSession;
    EXPECT_EQ(nameOf(loadItemDatabase(otherSession.ref())->byId(1)), "changed");
}

TEST_F(ItemDatabaseTest, AFailedLoadIsTriedAgainOnTheNextLookup) {
    EXPECT_THROW(load(), brimvane::InternalError);  // no file yet
    writeItems("not a list");
    EXPECT_THROW(load(), brimvane::InternalError);
    writeItems("[[(\"name\",\"a\"),(\"id\",\"1\")]]");
    EXPECT_EQ(nameOf(load()->byId(1)), "a");
}

TEST_F(ItemDatabaseTest, ABadRecordFailsOnlyItsIndexAndIsNotKept) {
    struct Case {
        const char* records;
        bool idFails;
        bool nameFails;
    };
    const Case cases[] = {
        {"[[(\"name\",\"a\"),(\"id\",\"x\")]]", true, false},
        {"[[(\"name\",\"a\")]]", true, false},
        {"[[(\"id\",\"1\")]]", false, true},
    };
    for (const Case& c : cases) {
        testsupport::TestSession session;
        writeItems(c.records);
        auto items = loadItemDatabase(session.ref());
        EXPECT_FALSE(items->complete()) << c.records;
        if (c.idFails) EXPECT_THROW(items->byId(1), brimvane::InternalError) << c.records;
        else EXPECT_NO_THROW(items->byId(1)) << c.records;
        if (c.nameFails) EXPECT_THROW(items->byName("a"), brimvane::InternalError) << c.records;
        else EXPECT_NO_THROW(items->byName("a")) << c.records;
        EXPECT_EQ(session.data().itemCache.get(), nullptr) << c.records;
    }
    writeItems("[[(\"name\",\"a\"),(\"id\",\"1\")]]");
    EXPECT_EQ(nameOf(load()->byId(1)), "a");
}

}  // namespace
}  // namespace brimvane
