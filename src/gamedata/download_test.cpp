// The whole download against the fake game server: files served (200), an
// error page for every file, and a refused port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>

#include "core/console.h"
#include "core/platform.h"
#include "core/uri.h"
#include "core/version.h"
#include "gamedata/data_files.h"
#include "gamedata/sources.h"
#include "support/fake_game_server.h"
#include "support/test_support.h"

namespace brimvane {
namespace {

using testsupport::readFile;

const std::string kMirror = "/brimvane/files/data-mirror/";

// Mirror file name -> (upstream path, content).
const std::map<std::string, std::pair<std::string, std::string>>& sourceFiles() {
    // The samples mix good rows with ones the parsers must drop. Items x5 (not a number) and 6
    // (one field short) never reach the cache, while the trailing tab after glowing pie does no
    // harm. The pie is listed twice in fullness.txt, under different case, and the first row wins:
    // 3, not 9. Of the recipes, the two-ingredient still and the COOK row are left out.
    static const std::map<std::string, std::pair<std::string, std::string>> files = {
        {"itemdescs.txt",
         {"/svnroot/tarnwick/src/data/itemdescs.txt",
          "1\n"
          "# id\tdescid\timage\tname\n"
          "1\t101\tblueprint.gif\tOrcish Frat House blueprints\n"
          "2\t102\tpie.gif\tglowing pie\t\n"
          "3\t103\ttonic.gif\tFizzy Tonic\n"
          "4\t104\tpill.gif\tBlack Pill\n"
          "x5\t105\tbad.gif\tbad number\n"
          "6\t106\tshort\n"}},
        {"fullness.txt", {"/svnroot/tarnwick/src/data/fullness.txt", "1\nGlowing Pie\t3\t1\nglowing pie\t9\n"}},
        {"inebriety.txt", {"/svnroot/tarnwick/src/data/inebriety.txt", "1\nfizzy tonic\t2\t1\n"}},
        {"spleenhit.txt", {"/svnroot/tarnwick/src/data/spleenhit.txt", "1\nblack pill\t4\n"}},
        {"concoctions.txt",
         {"/svnroot/tarnwick/src/data/concoctions.txt",
          "1\n# made\tkind\tingredients\n"
          "mixed drink\tMIX\tFizzy Tonic\tlime\n"
          "still spirit\tBSTILL\tmash\n"
          "bad still\tMSTILL\ta\tb\n"
          "bread\tCOOK\tflour\n"}},
        {"Tarnwick.java",
         {"/svnroot/tarnwick/src/net/tarnwick/Tarnwick.java",
          "class Encounters {\n"
          "  { \"Bat Cave Party\", SEMIRARE },\n"
          "  { \"All The Rave\", SEMIRARE },\n"
          "  { \"Ordinary Day\", COMMON },\n"
          "}\n"}},
        {"68727.user.js",
         {"/scripts/source/68727.user.js",
          "// spoilers\n"
          "var advOptions = {\n"
          "  12:[\"Lever Room\",\"open the door\",\"pull the lever\"],\n"
          "};\n"}},
        {"67792.user.js",
         {"/scripts/source/67792.user.js",
          "var worthless = ({\n"
          "  40:1, 41:1\n"
          "});\n"
          "var groupList = ({\n"
          "  5:[0,3], 6:[1]\n"
          "});\n"
          "var groupNames = [\"Twinkly\", \"Worthless\"];\n"}},
        {"faxbot.xml",
         {"/faxbot/faxbot.xml",
          "<?xml version=\"1.0\"?>\n<faxbot>\n<monsterdata>\n"
          "<actual_name>cave bat</actual_name>\n<command>bat</command>\n"
          "<category>Cave</category>\n<name>a cave bat</name>\n"
          "</monsterdata>\n</faxbot>\n"}},
    };
    return files;
}

// Exact text of the six cache files for those samples. A list held as a field value is first shown
// as text and then quoted again with its record, hence the doubled escapes. Worthless gets 6 from
// groupList, since 6:[1] names position 1 of groupNames, then 40 and 41 from the worthless table.
const std::map<std::string, std::string>& expectedCacheFiles() {
    static const std::map<std::string, std::string> files = {
        {kItemsCacheFile,
         "[[(\"name\",\"Orcish Frat House blueprints\"),(\"id\",\"1\")],"
         "[(\"name\",\"glowing pie\"),(\"id\",\"2\"),(\"fullness\",\"3\")],"
         "[(\"name\",\"Fizzy Tonic\"),(\"id\",\"3\"),(\"drunkenness\",\"2\")],"
         "[(\"name\",\"Black Pill\"),(\"id\",\"4\"),(\"spleen\",\"4\")]]"},
        {kRecipesCacheFile,
         "[(\"mixed drink\",[(\"type\",\"cocktailcrafting\"),"
         "(\"ingredients\",\"[(1,\\\"Fizzy Tonic\\\"),(2,\\\"lime\\\")]\")]),"
         "(\"still spirit\",[(\"type\",\"still\"),(\"ingredient\",\"\\\"mash\\\"\")])]"},
        {kSemiraresCacheFile, "[\"Bat Cave Party\",\"All The Rave\"]"},
        {kChoiceSpoilersCacheFile,
         "[[(\"choice number\",\"12\"),(\"spoilers\",\"[\\\"open the door\\\",\\\"pull the lever\\\"]\")]]"},
        {kPulverizeGroupsCacheFile, "[(\"Twinkly\",[5]),(\"Worthless\",[6,40,41])]"},
        {kFaxbotMonstersCacheFile,
         "[[(\"name\",\"cave bat\"),(\"command\",\"bat\"),(\"category\",\"Cave\"),(\"description\",\"a cave bat\")]]"},
    };
    return files;
}

int refusedPort() { return testsupport::closedLoopbackPort(); }

// A loopback listener whose connections the kernel accepts and nobody answers.
class SilentListener {
public:
    // No accept() is called: the kernel completes the handshake from the listen backlog, so a
    // client connects and sends normally and then waits for a reply that never comes.
    SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // Zeroed, so the port stays 0 and bind picks a free one.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 16);
        // The chosen port is known only after bind, so it is read back from the socket.
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    // A copy would share fd_ and close it a second time.
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

std::string host(int port) { return "127.0.0.1:" + std::to_string(port); }

const brimvane::UtcTime kNow{1709380800, 0};  // 2024-03-02 12:00:00 UTC
// Must spell the same instant as kNow under the program's tag; a zero fraction is not printed.
const std::string kNowStamp = "(\"brimvane/3.0-prerelease-8-beta\",2024-03-02 12:00:00 UTC)";

TEST(DataHosts, EveryDefaultHostLiesUnderTheReservedInvalidDomain) {
    struct Setting {
        const char* variable;
        // Called through a pointer inside the loop so that the variable is already unset when the
        // host is looked up.
        std::string (*server)();
    };
    for (const Setting& setting : {Setting{"BRIMVANE_UPDATE_SERVER", updateServer},
                                   Setting{"BRIMVANE_DATA_REPOSITORY_SERVER", dataRepositoryServer},
                                   Setting{"BRIMVANE_USERSCRIPT_SERVER", userScriptServer},
                                   Setting{"BRIMVANE_FAXBOT_SERVER", faxbotServer}}) {
        testsupport::ScopedEnv unset(setting.variable, std::nullopt);
        std::string server = setting.server();
        auto uri = brimvane::Uri::parseAbsolute(server);
        ASSERT_TRUE(uri) << setting.variable << ": " << server;
        // The .invalid top-level domain is reserved and never resolves, so a run without these
        // variables cannot reach a real machine by accident.
        EXPECT_TRUE(uri->host().ends_with(".invalid")) << setting.variable << ": " << server;
    }
}

// Runs each test in its own temporary directory with a fixed clock. The cache paths are relative,
// so the working directory decides where files land; tests choose the ports with pointHosts, then
// the pages, then run the check.
class DownloadTest : public ::testing::Test {
protected:
    testsupport::FakeGameServer server;
    testsupport::TempDir dir;
    std::optional<testsupport::ScopedCwd> cwd;
    std::optional<testsupport::ScopedEnv> update, repository, userScripts, faxbot, proxy;

    void SetUp() override {
        // The update writes into this directory but does not create it; without it the first stamp
        // would fail.
        std::filesystem::create_directories(dir.file("cache/data"));
        cwd.emplace(dir.path());
        proxy.emplace("BRIMVANE_USE_PROXY_SERVER", std::nullopt);
        setClockForTesting([] { return kNow; });
    }
    void TearDown() override {
        // Clock and time limit are set through free functions and outlast the fixture, so both are
        // put back for the next test; the limit matters after the test that cuts it to 200 ms.
        setClockForTesting(nullptr);
        setDataTimeLimitForTesting(std::chrono::seconds(30));
        cwd.reset();
    }

    // The mirror is reached through the update server alone; the other three variables are
    // upstream sources. The repository gets a scheme and a trailing slash, the rest a bare host
    // and port, so the fallback test covers both spellings.
    void pointHosts(int mirrorPort, int upstreamPort) {
        update.emplace("BRIMVANE_UPDATE_SERVER", host(mirrorPort));
        repository.emplace("BRIMVANE_DATA_REPOSITORY_SERVER", "http://" + host(upstreamPort) + "/");
        userScripts.emplace("BRIMVANE_USERSCRIPT_SERVER", host(upstreamPort));
        faxbot.emplace("BRIMVANE_FAXBOT_SERVER", host(upstreamPort));
    }
    void serve(bool atMirror, bool atUpstream) {
        nlohmann::json pages = nlohmann::json::object();
        for (const auto& [name, source] : sourceFiles()) {
            if (atMirror) pages[kMirror + name] = source.second;
            if (atUpstream) pages[source.first] = source.second;
        }
        server.setModes({{"pages", pages}});
    }
    void expectAllCacheFiles() {
        for (const auto& [path, content] : expectedCacheFiles()) EXPECT_EQ(readFile(path), content) << path;
        EXPECT_EQ(readFile(kLastUpdateFile), kNowStamp);
        EXPECT_EQ(readFile(kLastAttemptFile), kNowStamp);
    }
};

TEST_F(DownloadTest, FreshDirectoryGetsEveryFileFromTheMirror) {
    pointHosts(server.port(), refusedPort());
    serve(true, false);
    ConsoleCapture console;
    dataFileUpdateCheck();
    // Exactly two lines: a single fallback would add a load_data_file exception between them.
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"Downloading data files...", "Data files updated."}));
    expectAllCacheFiles();
    // Six cache files and the two stamps.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("cache/data"), {}), 8);

    auto requests = server.requests();
    std::vector<std::string> targets;
    for (const auto& r : requests) {
        targets.push_back(r.target);
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.header("User-Agent"), brimvane::versionTag);
    }
    // Order matters here. The item and recipe tables are fetched first, then the scraped sources
    // in the order downloadScrapedDataFiles calls them. Targets are recorded as full URLs, host
    // included.
    std::vector<std::string> expected;
    for (const char* name : {"itemdescs.txt", "fullness.txt", "inebriety.txt", "spleenhit.txt", "concoctions.txt",
                             "Tarnwick.java", "68727.user.js", "67792.user.js", "faxbot.xml"})
        expected.push_back("http://" + host(server.port()) + kMirror + name);
    EXPECT_EQ(targets, expected);

    server.clearRequests();
    // One second short of the 86400 at which a stamp goes stale, so the check must return before
    // any request.
    setClockForTesting([] { return brimvane::UtcTime{kNow.seconds + 86399, 0}; });
    dataFileUpdateCheck();
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadTest, RefusedMirrorFallsBackToTheUpstreamSources) {
    pointHosts(refusedPort(), server.port());
    serve(false, true);
    ConsoleCapture console;
    dataFileUpdateCheck();
    auto lines = console.lines();
    // The start line, one fallback message for each of the nine source files, and the closing
    // line.
    ASSERT_EQ(lines.size(), 11u);
    for (size_t i = 1; i < 10; ++i) EXPECT_EQ(lines[i].rfind("load_data_file exception: ", 0), 0u) << lines[i];
    EXPECT_EQ(lines.back(), "Data files updated.");
    expectAllCacheFiles();
}

TEST_F(DownloadTest, ErrorPagesFromTheMirrorAreTakenAsData) {
    pointHosts(server.port(), server.port());
    nlohmann::json pages = nlohmann::json::object();
    for (const auto& [name, source] : sourceFiles()) {
        // A page given as a pair carries a status and a body. The status does not trigger the
        // fallback, so this HTML goes to the parsers as if it were the file.
        pages[kMirror + name] = {404, "<html><h1>404 Not Found</h1></html>"};
        pages[source.first] = source.second;  // never asked for
    }
    server.setModes({{"pages", pages}});
    testsupport::writeFile(kItemsCacheFile, "old items");
    testsupport::writeFile(kSemiraresCacheFile, "old semirares");
    testsupport::writeFile(kFaxbotMonstersCacheFile, "old monsters");

    ConsoleCapture console;
    dataFileUpdateCheck();
    EXPECT_TRUE(console.contains("Error parsing item names!"));
    EXPECT_TRUE(console.contains("  0 items, data:"));
    EXPECT_TRUE(console.contains("Error parsing semirares!"));
    // The HTML has no groupNames line, so parsePulverizeGroups throws and ends the whole update,
    // unlike the item and semirare checks, which only report and go on.
    EXPECT_EQ(console.lines().back(),
              "Failed to update data files: InternalError \"Error parsing pulverize group names\"");
    EXPECT_EQ(readFile(kItemsCacheFile), "old items");
    // No rows parse, and the empty result is still written.
    EXPECT_EQ(readFile(kRecipesCacheFile), "[]");
    EXPECT_EQ(readFile(kSemiraresCacheFile), "old semirares");
    EXPECT_EQ(readFile(kChoiceSpoilersCacheFile), "[]");
    EXPECT_FALSE(std::filesystem::exists(kPulverizeGroupsCacheFile));
    // Untouched because the faxbot step comes after the one that threw.
    EXPECT_EQ(readFile(kFaxbotMonstersCacheFile), "old monsters");
    EXPECT_EQ(readFile(kLastUpdateFile), "failed");
    EXPECT_EQ(readFile(kLastAttemptFile), kNowStamp);
    const std::string mirrorUrl = "http://" + host(server.port()) + kMirror;
    for (const auto& r : server.requests()) EXPECT_EQ(r.target.rfind(mirrorUrl, 0), 0u) << r.target;
}

TEST_F(DownloadTest, BothSourcesRefusedFailsTheUpdate) {
    pointHosts(refusedPort(), refusedPort());
    ConsoleCapture console;
    dataFileUpdateCheck();
    auto lines = console.lines();
    // The first file already fails: its mirror error is logged, its upstream error ends the
    // update, so there is one load_data_file line and not nine.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Downloading data files...");
    EXPECT_EQ(lines[1].rfind("load_data_file exception: ", 0), 0u);
    EXPECT_EQ(lines[2].rfind("Failed to update data files: ", 0), 0u);
    EXPECT_EQ(readFile(kLastUpdateFile), "failed");
    EXPECT_EQ(readFile(kLastAttemptFile), kNowStamp);
    // Only the two schedule files exist: the failed marker and the attempt stamp.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("cache/data"), {}), 2);
}

TEST_F(DownloadTest, HostThatNeverAnswersTimesOutLikeAnyFailure) {
    SilentListener silent;
    // Keeps the test short: the mirror and the upstream attempt each have to time out in turn.
    setDataTimeLimitForTesting(std::chrono::milliseconds(200));
    pointHosts(silent.port(), silent.port());
    ConsoleCapture console;
    dataFileUpdateCheck();
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"Downloading data files...",
                                                         "load_data_file exception: recv: timed out",
                                                         "Failed to update data files: recv: timed out"}));
    EXPECT_EQ(readFile(kLastUpdateFile), "failed");
    EXPECT_THROW(getLatestVersion(), std::exception);
}

TEST_F(DownloadTest, ABodyPastTheDataFileCapIsAFailedDownloadAndTheOldFilesStay) {
    // The cap is inclusive: a body of exactly kMaxDataFileBytes passes, one byte more is refused.
    const std::string atTheCap(kMaxDataFileBytes, 'x');
    const std::string pastTheCap = atTheCap + "x";
    const std::string refusal =
        "doHTTPreq [ErrorMisc \"switchResponse body larger than " + std::to_string(kMaxDataFileBytes) + " bytes\"]";
    pointHosts(server.port(), server.port());
    nlohmann::json pages = nlohmann::json::object();
    for (const auto& [name, source] : sourceFiles()) {
        pages[kMirror + name] = source.second;
        pages[source.first] = source.second;
    }
    pages[kMirror + "itemdescs.txt"] = pastTheCap;
    pages["/at-the-cap"] = atTheCap;
    server.setModes({{"pages", pages}});
    EXPECT_EQ(fetchDataText("http://" + host(server.port()) + "/at-the-cap").size(), kMaxDataFileBytes);

    // The mirror's body is refused like any failed download: the upstream copy serves.
    {
        ConsoleCapture console;
        dataFileUpdateCheck();
        EXPECT_TRUE(console.contains("load_data_file exception: " + refusal));
        EXPECT_EQ(console.lines().back(), "Data files updated.");
        expectAllCacheFiles();
    }

    // With both sources past the cap the update fails and the items stay as they were.
    server.setModes({{"pages", {{kMirror + "itemdescs.txt", pastTheCap},
                                {sourceFiles().at("itemdescs.txt").first, pastTheCap}}}});
    // Two days on, the success stamp from the first pass is stale and its attempt stamp is older
    // than two hours; at the old time the check would return without asking for anything.
    setClockForTesting([] { return brimvane::UtcTime{kNow.seconds + 2 * 86400, 0}; });
    ConsoleCapture console;
    dataFileUpdateCheck();
    EXPECT_EQ(console.lines().back(), "Failed to update data files: " + refusal);
    // The contents are those written by the first pass, since the refusal comes before the items
    // file is written.
    EXPECT_EQ(readFile(kItemsCacheFile), expectedCacheFiles().at(kItemsCacheFile));
    EXPECT_EQ(readFile(kLastUpdateFile), "failed");
}

TEST_F(DownloadTest, EmptyTabFileFailsTheUpdate) {
    // Upstream is refused on purpose: had the empty body caused a fallback, the last line would
    // carry a connection error instead of the parser's.
    pointHosts(server.port(), refusedPort());
    server.setModes({{"pages", {{kMirror + "itemdescs.txt", ""}}}});
    ConsoleCapture console;
    dataFileUpdateCheck();
    EXPECT_EQ(console.lines().back(), "Failed to update data files: InternalError \"empty data file: itemdescs.txt\"");
    EXPECT_EQ(readFile(kLastUpdateFile), "failed");
}

TEST_F(DownloadTest, LatestVersionIsFetchedAndChecked) {
    pointHosts(server.port(), refusedPort());
    server.setModes({{"pages", {{"/brimvane/latest-version", " 3.1-beta\r\n"}}}});
    EXPECT_EQ(getLatestVersion(), "3.1-beta");
    auto requests = server.requestsTo("/brimvane/latest-version");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("User-Agent"), brimvane::versionTag);

    // The error page is taken as text here too; its angle brackets fail the version check, which
    // gives a question mark and no exception.
    server.setModes({{"pages", {{"/brimvane/latest-version", {404, "<html>Not Found</html>"}}}}});
    EXPECT_EQ(getLatestVersion(), "?");

    // A failed connection, by contrast, throws, so callers have to handle both outcomes.
    pointHosts(refusedPort(), refusedPort());
    EXPECT_ANY_THROW(getLatestVersion());
}

}  // namespace
}  // namespace brimvane
