/*
 * Runs compressAscensionLogs on real page-load databases in a temporary directory and checks the
 * console lines, the files left behind and the archive bytes. The fixture points
 * BRIMVANE_DIRECTORY at that directory, so the tests and the tested code work out the same paths.
 * Logs are made and closed before a run, since a database still held open ends it with an
 * exception. The separate bzip2 program serves as the reference for the archives and has to be on
 * the PATH.
 */
#include "reports/log_compress.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include "core/console.h"
#include "core/directories.h"
#include "core/failures.h"
#include "core/pageload_log.h"
#include "core/value_text.h"
#include "support/test_support.h"

extern char** environ;

namespace brimvane {
namespace {

namespace fs = std::filesystem;

// Debian's bzip2 with the options and the file, its output written to
// `outPath`; gives the exit status.
int debianBzip2(const std::string& options, const std::string& file, const std::string& outPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 of the child becomes `outPath`, so the options need a "c" to make bzip2 write
    // to standard output instead of replacing the file.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args{"bzip2", options, file};
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, which must stay alive and unchanged until the
    // spawn. No shell is involved, so paths need no quoting.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "bzip2", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // -1 stands for a program that could not be started and, below, for one ended by a signal;
    // neither can be confused with a real exit status.
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LogCompressionTest : public ::testing::Test {
protected:
    std::string database(int ascension) const {
        return brimvane::filePathFor("sqlite3 log", "Hero-" + std::to_string(ascension) + ".ascension-log.sqlite3");
    }
    // A closed page-load database holding a few rows; gives its bytes.
    std::string makeLog(int ascension, int rows = 40, bool varied = false) {
        {
            // The inner block closes the database before its bytes are read below and before a
            // test starts a run, which would refuse a held file.
            HeldPageloadDatabase held("Hero-" + std::to_string(ascension) + ".ascension-log.sqlite3");
            // The fixed seed gives the same page texts on each call; the unsigned type lets the
            // multiplication wrap without undefined behaviour.
            uint32_t noise = 12345;
            // One transaction around all the inserts spares a commit for each row.
            brimvane::dbExec(held.database(), "BEGIN;", {});
            for (int i = 0; i < rows; ++i) {
                std::string page = "<html>page " + std::to_string(i * 7919 % 1000) + std::string(3000, 'a' + i % 26);
                // With `varied`, each character, the leading tag included, is replaced by one of
                // the letters "a" to "w" (remainders 0 to 22). Such text shrinks far less than the
                // long runs of one letter, so the archive is large too.
                for (char& c : page)
                    if (varied) c = static_cast<char>('a' + (noise = noise * 1103515245 + 12345) % 23);
                brimvane::dbExec(held.database(), kInsertPageloadSql,
                            {"t", "{}", "{}", "[]", "[]", "id", "/p", std::nullopt, "/p", page});
            }
            brimvane::dbExec(held.database(), "COMMIT;", {});
        }
        return testsupport::readFile(database(ascension));
    }
    std::vector<std::string> logDirectory() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(brimvane::dirPathFor("sqlite3 log")))
            names.push_back(entry.path().filename().string());
        // A directory iterator gives its entries in no fixed order, so the names are sorted to
        // compare with a literal list.
        std::sort(names.begin(), names.end());
        return names;
    }

    // The order of these two members matters: `base_` takes its value from `dir_`, and is
    // destroyed before the directory object is.
    testsupport::TempDir dir_;
    testsupport::ScopedEnv base_{"BRIMVANE_DIRECTORY", dir_.path()};
};

// Ascension 2 gets no database, so the expected lines pass from 1 straight to 3. Number 4 is the
// current ascension and must keep its plain file.
TEST_F(LogCompressionTest, FinishedAscensionsBecomeVerifiedArchivesAndMissingOnesAreSkipped) {
    std::string first = makeLog(1), third = makeLog(3);
    makeLog(4);  // the current ascension
    ConsoleCapture console;
    compressAscensionLogs("Hero", 4);

    EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                   "compressing " + database(1), "compressed " + database(1),
                                   "compression ok, removing file " + database(1), "compressing " + database(3),
                                   "compressed " + database(3), "compression ok, removing file " + database(3)}));
    EXPECT_EQ(logDirectory(), (std::vector<std::string>{"Hero-1.ascension-log.sqlite3.bz2",
                                                        "Hero-3.ascension-log.sqlite3.bz2",
                                                        "Hero-4.ascension-log.sqlite3"}));
    ASSERT_EQ(debianBzip2("-dc", database(1) + ".bz2", dir_.file("one")), 0);
    EXPECT_EQ(testsupport::readFile(dir_.file("one")), first);
    ASSERT_EQ(debianBzip2("-dc", database(3) + ".bz2", dir_.file("three")), 0);
    EXPECT_EQ(testsupport::readFile(dir_.file("three")), third);
}

TEST_F(LogCompressionTest, ALogOfManyPiecesGivesTheSameArchiveAsTheBzip2Tool) {
    // 1200 rows of a little over 3000 characters give about 3.6 million bytes, above the 3,145,728
    // asserted below and more than three comparison pieces of 1 MiB.
    std::string original = makeLog(1, 1200, true);  // megabytes in and out: many pieces each way
    ASSERT_GT(original.size(), 3u << 20);
    // The reference archive has to be made first, because the run deletes the database. Equal
    // bytes also depend on compressStream using the same block size as "-9".
    ASSERT_EQ(debianBzip2("-9c", database(1), dir_.file("expected.bz2")), 0);
    ConsoleCapture console;
    compressAscensionLogs("Hero", 2);
    EXPECT_TRUE(console.contains("compression ok, removing file " + database(1)));
    EXPECT_EQ(testsupport::readFile(database(1) + ".bz2"), testsupport::readFile(dir_.file("expected.bz2")));
    EXPECT_EQ(logDirectory(), std::vector<std::string>{"Hero-1.ascension-log.sqlite3.bz2"})
        << "no temporary file is left behind";
}

// The loop counts from 1 up to but not including the current ascension, so 1, 0 and -3 each give
// no round at all.
TEST_F(LogCompressionTest, TheFirstAscensionHasNothingToCompress) {
    makeLog(1);
    for (int64_t current : {1, 0, -3}) {
        ConsoleCapture console;
        compressAscensionLogs("Hero", current);
        EXPECT_TRUE(console.lines().empty()) << current;
    }
    EXPECT_EQ(logDirectory(), std::vector<std::string>{"Hero-1.ascension-log.sqlite3"});
}

TEST_F(LogCompressionTest, AnExistingArchiveIsReportedAndItsDatabaseLeftAlone) {
    std::string original = makeLog(1);
    testsupport::writeFile(database(1) + ".bz2", "an earlier archive");
    makeLog(2);
    ConsoleCapture console;
    compressAscensionLogs("Hero", 3);

    // Only the first line is compared, since the lines for ascension 2 follow it.
    ASSERT_FALSE(console.lines().empty());
    EXPECT_EQ(console.lines().front(), "Error: " + brimvane::showText(database(1) + ".bz2") + " already exists.");
    EXPECT_EQ(testsupport::readFile(database(1)), original);
    EXPECT_EQ(testsupport::readFile(database(1) + ".bz2"), "an earlier archive");
    EXPECT_TRUE(console.contains("compression ok, removing file " + database(2))) << "the run goes on";
}

TEST_F(LogCompressionTest, ADatabaseThisRunHoldsOpenIsNeverRemovedAndEndsTheRun) {
    makeLog(1);
    std::string held = makeLog(2);
    makeLog(3);
    // Opened only after the bytes of log 2 were read and kept, and held until the test ends, so
    // the run meets it in the middle of its three files.
    HeldPageloadDatabase writer("Hero-2.ascension-log.sqlite3");
    ConsoleCapture console;
    try {
        compressAscensionLogs("Hero", 4);
        ADD_FAILURE() << "the run removed or skipped a database held open";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(database(2)), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("still open"), std::string::npos) << e.what();
    }
    EXPECT_EQ(testsupport::readFile(database(2)), held);
    EXPECT_EQ(logDirectory(), (std::vector<std::string>{"Hero-1.ascension-log.sqlite3.bz2",
                                                        "Hero-2.ascension-log.sqlite3",
                                                        "Hero-3.ascension-log.sqlite3"}))
        << "ascension 1 done, no archive written for 2, 3 not reached";
    EXPECT_FALSE(console.contains("compressing " + database(2))) << "refused before any compression";
}

// The name is checked before the loop builds a path, so the log of ascension 1, which is due for
// compression here, stays as it was.
TEST_F(LogCompressionTest, ACharacterNameUnfitForAFileNameIsRefused) {
    makeLog(1);
    EXPECT_THROW(compressAscensionLogs("../Hero", 2), brimvane::InternalError);
    EXPECT_EQ(logDirectory(), std::vector<std::string>{"Hero-1.ascension-log.sqlite3"});
}

}  // namespace
}  // namespace brimvane
