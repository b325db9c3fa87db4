/*
 * Checks the chat-state reader, writer and updater against real files. The fixture points
 * BRIMVANE_DIRECTORY at a temporary directory made for each test, so no test sees another's files.
 * Tests often place or read the raw file through stateFile, so that reader and writer are each
 * held to exact bytes and not only to each other. The last test runs updates from several threads
 * on one file name.
 */
#include "game/state_chat_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/console.h"
#include "core/directories.h"
#include "core/failures.h"
#include "support/test_support.h"

using brimvane::ChatStateMap;

namespace {

class ChatStateFiles : public ::testing::Test {
protected:
    brimvane::testsupport::TempDir base;
    // Must stay below base: members are initialised in declaration order, and this one reads
    // base.path().
    brimvane::testsupport::ScopedEnv dirEnv{"BRIMVANE_DIRECTORY", base.path() + "/"};
    std::string stateFile(const std::string& name) { return brimvane::filePathFor("state", name); }
};

TEST_F(ChatStateFiles, MissingFileReadsEmptyWithConsoleLineAndWriteCreatesIt) {
    brimvane::ConsoleCapture console;
    EXPECT_TRUE(brimvane::readMapFromFile("chat-Bob.state").empty());
    EXPECT_TRUE(console.contains("State file chat-Bob.state does not already exist."));
    EXPECT_FALSE(std::filesystem::exists(stateFile("chat-Bob.state")));

    brimvane::writeMapToFile("chat-Bob.state", {{"b", "2"}, {"a", "1"}});
    EXPECT_EQ(brimvane::testsupport::readFile(stateFile("chat-Bob.state")), "fromList [(\"a\",\"1\"),(\"b\",\"2\")]\n");
}

TEST_F(ChatStateFiles, ValuesWithEscapesAndBytesRoundTrip) {
    ChatStateMap map{{"quote", "say \"hi\""}, {"slash", "a\\b"}, {"lines", "one\ntwo\r\n"},
                     {"bytes", std::string("\xe9\x01\xff", 3)}, {"", ""}};
    brimvane::writeMapToFile("x.state", map);
    std::string written = brimvane::testsupport::readFile(stateFile("x.state"));
    // The last byte, the line end, is left out. Each byte before it must lie in 32 to 126, so the
    // line breaks, "\x01" and "\xe9" have to be stored as escapes.
    for (unsigned char c : written.substr(0, written.size() - 1)) EXPECT_TRUE(c >= 32 && c < 127) << int(c);
    EXPECT_EQ(brimvane::readMapFromFile("x.state"), map);
}

// White space may stand before the map, but after it only one "\n" or "\r\n" is accepted; even a
// single trailing space is refused. A bare 1 fails because values must be quoted texts.
TEST_F(ChatStateFiles, ContentMustBeOneMapWithAtMostOneLineEnd) {
    struct Case {
        std::string content;
        bool reads;
    } cases[] = {
        {"fromList []", true},
        {"fromList []\n", true},
        {"fromList []\r\n", true},
        {"  \n fromList [(\"a\",\"1\")]\n", true},
        {"fromList []\n\n", false},
        {"fromList []\r\n\r\n", false},
        {"fromList [] ", false},
        {"fromList []\nfromList []\n", false},
        {"fromList [(\"a\",1)]\n", false},
        {"nonsense\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        brimvane::testsupport::writeFile(stateFile("c.state"), c.content);
        if (c.reads) {
            EXPECT_NO_THROW(brimvane::readMapFromFile("c.state")) << c.content;
        } else {
            try {
                brimvane::readMapFromFile("c.state");
                // Without this a content that is wrongly accepted would pass, since the check on
                // the message runs only in the handler.
                ADD_FAILURE() << "read: " << c.content;
            } catch (const brimvane::InternalError& e) {
                EXPECT_EQ(e.message(), "Error parsing file: c.state");
            }
        }
    }
}

TEST_F(ChatStateFiles, LaterDuplicateNameWins) {
    // Written by hand because a ChatStateMap cannot hold one name twice.
    brimvane::testsupport::writeFile(stateFile("d.state"), "fromList [(\"a\",\"1\"),(\"a\",\"2\")]\n");
    EXPECT_EQ(brimvane::readMapFromFile("d.state"), (ChatStateMap{{"a", "2"}}));
}

TEST_F(ChatStateFiles, UnsafeFileNamesAreRefusedBeforeAnyFileIsTouched) {
    // The explicit length 3 keeps the zero byte in the name; built from the literal alone it would
    // be just "a".
    for (std::string name : std::vector<std::string>{"../escape.state", "a/b.state", "a\\b.state", "c:x.state", "..", std::string("a\0b", 3),
                             std::string("a\nb"), std::string("")}) {
        EXPECT_THROW(brimvane::readMapFromFile(name), brimvane::InternalError) << name;
        EXPECT_THROW(brimvane::writeMapToFile(name, {{"a", "1"}}), brimvane::InternalError) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(base.path() + "/escape.state"));
    EXPECT_THROW(brimvane::chatStateFileName("../Bob"), brimvane::InternalError);
    EXPECT_EQ(brimvane::chatStateFileName("Bob Smith"), "chat-Bob Smith.state");
}

TEST_F(ChatStateFiles, UnreadablePathReachesTheCaller) {
    // A directory under the file's name exists but cannot be read as a file, so the result must be
    // the system's error and not an empty map.
    std::filesystem::create_directories(stateFile("dir.state"));
    EXPECT_THROW(brimvane::readMapFromFile("dir.state"), std::system_error);
}

TEST_F(ChatStateFiles, ConcurrentUpdatesOfOneFileLoseNothing) {
    constexpr int kThreads = 8, kUpdates = 20;
    brimvane::ConsoleCapture quiet;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kUpdates; ++i)
                brimvane::updateMapInFile("chat-Busy.state", [&](ChatStateMap& m) {
                    // The names differ for each thread and step, so 8 threads with 20 updates must
                    // leave 160 entries; one lost update makes the count smaller.
                    m["k" + std::to_string(t) + "-" + std::to_string(i)] = "v";
                });
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(brimvane::readMapFromFile("chat-Busy.state").size(), size_t(kThreads * kUpdates));
}

}  // namespace
