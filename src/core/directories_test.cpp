#include "core/directories.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/failures.h"
#include "support/test_support.h"

namespace brimvane {
namespace {

using namespace std::string_literals;

class DirPathForTest : public ::testing::Test {
protected:
    testsupport::TempDir dir_;
};

TEST_F(DirPathForTest, PutsTheKindBelowBrimvaneDirectoryAndCreatesIt) {
    struct Case {
        std::string base, kind, expected;
    };
    const std::string root = dir_.path();
    const std::vector<Case> cases = {
        {root + "/plain", "state", root + "/plain/state/"},
        {root + "/slash/", "state", root + "/slash/state/"},
        {root + "/back\\", "state", root + "/back\\state/"},
        {root + "/kinds", "sqlite3 log", root + "/kinds/logs/raw/"},
        {root + "/kinds", "log", root + "/kinds/logs/"},
        {root + "/kinds", "detailed log", root + "/kinds/logs/detailed/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " " + c.kind);
        testsupport::ScopedEnv base("BRIMVANE_DIRECTORY", c.base);
        EXPECT_EQ(dirPathFor(c.kind), c.expected);
        EXPECT_TRUE(std::filesystem::is_directory(c.expected));
        EXPECT_EQ(dirPathFor(c.kind), c.expected);  // an existing directory is fine
    }
    testsupport::ScopedEnv base("BRIMVANE_DIRECTORY", root);
    EXPECT_EQ(filePathFor("state", "Hero.state.sqlite3"), root + "/state/Hero.state.sqlite3");
}

TEST_F(DirPathForTest, DefaultsToTheUsersDataDirectory) {
    testsupport::ScopedEnv unset("BRIMVANE_DIRECTORY", std::nullopt);
    {
        testsupport::ScopedEnv xdg("XDG_DATA_HOME", dir_.path() + "/xdg");
        EXPECT_EQ(dirPathFor("state"), dir_.path() + "/xdg/brimvane/state/");
        // An empty setting is no setting: never the root directory.
        testsupport::ScopedEnv empty("BRIMVANE_DIRECTORY", "");
        EXPECT_EQ(dirPathFor("state"), dir_.path() + "/xdg/brimvane/state/");
        EXPECT_EQ(baseDirectory(), dir_.path() + "/xdg/brimvane/");
    }
    testsupport::ScopedEnv noXdg("XDG_DATA_HOME", std::nullopt);
    testsupport::ScopedEnv home("HOME", dir_.path() + "/home");
    EXPECT_EQ(dirPathFor("state"), dir_.path() + "/home/.local/share/brimvane/state/");
    EXPECT_TRUE(std::filesystem::is_directory(dir_.path() + "/home/.local/share/brimvane/state"));
}

TEST_F(DirPathForTest, RefusesUnknownKindsAndReportsDirectoriesThatCannotBeMade) {
    testsupport::ScopedEnv base("BRIMVANE_DIRECTORY", dir_.path());
    try {
        dirPathFor("cache");
        FAIL() << "unknown kind accepted";
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "InternalError \"Invalid directory path type: cache\"");
    }
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/cache"));
    testsupport::writeFile(dir_.path() + "/file", "x");
    testsupport::ScopedEnv fileBase("BRIMVANE_DIRECTORY", dir_.path() + "/file");
    EXPECT_THROW(dirPathFor("state"), std::filesystem::filesystem_error);
    EXPECT_EQ(testsupport::readFile(dir_.path() + "/file"), "x");
}

TEST(CheckedFileNamePart, RefusesNamesThatLeaveTheirDirectory) {
    EXPECT_EQ(checkedFileNamePart("Hero Name_1", "character name"), "Hero Name_1");
    for (const std::string& bad : {""s, "a/b"s, "a\\b"s, ".."s, "a..b"s, "c:"s, "a\nb"s, "a\0b"s}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(checkedFileNamePart(bad, "character name"), InternalError);
    }
}

}  // namespace
}  // namespace brimvane
