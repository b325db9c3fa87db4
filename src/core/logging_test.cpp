#include "core/logging.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/request_context.h"
#include "core/value_text.h"
#include "support/test_support.h"

namespace brimvane {
namespace {

namespace fs = std::filesystem;

// A context whose two log queues the test drains itself, in a scratch working
// directory, with a clock that gives the listed moments in turn.
class LoggingTest : public ::testing::Test {
protected:
    // The context shares depth_ and both queues with the fixture, so a test can read or preset the
    // depth that logTimeInterval counts with.
    LoggingTest() {
        ref_.logstuff = {logQueue_, httpQueue_};
        ref_.otherstuff.intervalDepth = depth_;
    }
    ~LoggingTest() override { setClockForTesting(nullptr); }

    void useClock(std::vector<brimvane::UtcTime> moments) {
        auto next = std::make_shared<size_t>(0);
        setClockForTesting([moments, next] { return moments.at(std::min((*next)++, moments.size() - 1)); });
    }
    // Runs every queued action of the queue, as the log writer would.
    static size_t drain(brimvane::ActionQueue& queue) {
        size_t ran = 0;
        while (auto action = queue.tryPop()) {
            (*action)();
            ++ran;
        }
        return ran;
    }
    std::string file(const char* name) { return testsupport::readFile(dir_.file(name)); }

    testsupport::TempDir dir_;
    testsupport::ScopedCwd cwd_{dir_.path()};
    brimvane::ActionQueuePtr logQueue_ = std::make_shared<brimvane::ActionQueue>();
    brimvane::ActionQueuePtr httpQueue_ = std::make_shared<brimvane::ActionQueue>();
    brimvane::IntervalDepth depth_ = std::make_shared<std::atomic<int>>(0);
    brimvane::RefType ref_;
};

const brimvane::UtcTime kT0{1700000000, 0};  // 2023-11-14 22:13:20 UTC
brimvane::UtcTime plusMs(const brimvane::UtcTime& t, int64_t ms) {
    return {t.seconds + ms / 1000, t.picos + (ms % 1000) * 1000000000};
}

TEST_F(LoggingTest, NestedSectionsShowTheirDepthInColons) {
    // Three start readings, then three end readings from the inside out: inner runs from 2 to 7
    // ms, middle from 1 to 9, outer from 0 to 1500.
    useClock({kT0, plusMs(kT0, 1), plusMs(kT0, 2), plusMs(kT0, 7), plusMs(kT0, 9), plusMs(kT0, 1500)});
    int result = logTimeInterval(ref_, "outer", [&] {
        logTimeInterval(ref_, "middle", [&] {
            // Each level is added before its action runs, so the innermost action sees 3 while its
            // own line is marked with the 2 read earlier.
            EXPECT_EQ(logTimeInterval(ref_, "inner", [&] { return depth_->load(); }), 3);
        });
        return 42;
    });
    EXPECT_EQ(result, 42);
    EXPECT_EQ(depth_->load(), 0);
    EXPECT_EQ(drain(*logQueue_), 6u);
    EXPECT_EQ(drain(*httpQueue_), 0u);
    // The end lines carry the end moment, and the stamp drops trailing zeros, so 1500 ms after the
    // start reads 21.5.
    EXPECT_EQ(file(kTimingLog),
              "  [2023-11-14 22:13:20 UTC             >] outer\n"
              "  [2023-11-14 22:13:20.001 UTC         :>] middle\n"
              "  [2023-11-14 22:13:20.002 UTC         ::>] inner\n"
              "  [2023-11-14 22:13:20.007 UTC         ::<] inner (    5.0ms)\n"
              "  [2023-11-14 22:13:20.009 UTC         :<] middle (    8.0ms)\n"
              "  [2023-11-14 22:13:21.5 UTC           <] outer ( 1500.0ms)\n");
}

TEST_F(LoggingTest, SectionLinesPadTheTimeStampWithoutCuttingIt) {
    brimvane::UtcTime longStamp{1700000000, 123456789012};  // 36 characters printed
    EXPECT_EQ(intervalStartLine(longStamp, 0, "x"), "  [2023-11-14 22:13:20.123456789012 UTC >] x");
    EXPECT_EQ(intervalEndLine(kT0, 1, "x", 123456.78), "  [2023-11-14 22:13:20 UTC             :<] x (123456.8ms)");
    EXPECT_EQ(intervalEndLine(kT0, 0, "x", 0.04), "  [2023-11-14 22:13:20 UTC             <] x (    0.0ms)");
}

TEST_F(LoggingTest, MillisecondFieldsFollowPrintfWidths) {
    struct Case {
        double ms;
        std::string line;
    };
    // The field here is eight wide, one more than in section lines: "12345.7" gets one blank, and
    // the eleven characters of "123456789.0" overrun it uncut.
    for (const Case& c : std::vector<Case>{{12345.67, "[ 12345.7ms] t"},
                                           {0.04, "[     0.0ms] t"},
                                           {-2.5, "[    -2.5ms] t"},
                                           {123456789.0, "[123456789.0ms] t"},
                                           {0x1p240,  // wider than any fixed buffer
                                            "[1766847064778384329583297500742918515827483896875618958121606201292619776"
                                            ".0ms] t"}}) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(msLine(c.ms, "t"), c.line);
    }
    EXPECT_DOUBLE_EQ(elapsedMs(kT0, plusMs(kT0, 1500)), 1500.0);
    // The picoseconds go down while the seconds go up: 1 s less 0.8 s is 200 ms.
    EXPECT_DOUBLE_EQ(elapsedMs({10, 900000000000}, {11, 100000000000}), 200.0);
}

TEST_F(LoggingTest, AFailingSectionRestoresTheDepthAndWritesOnlyItsStartLine) {
    // The failing section reads the clock once, at its start, so outer ends on the third moment
    // and shows 2.0 ms; the fourth stays unused.
    useClock({kT0, plusMs(kT0, 1), plusMs(kT0, 2), plusMs(kT0, 3)});
    ConsoleCapture console;
    logTimeInterval(ref_, "outer", [&] {
        // A body that only throws would be deduced as void; the int return type sends it through
        // the branch that returns a value.
        EXPECT_THROW(logTimeInterval(ref_, "fetch", [&]() -> int { throw std::runtime_error("boom"); }),
                     std::runtime_error);
        EXPECT_EQ(depth_->load(), 1);
    });
    EXPECT_EQ(depth_->load(), 0);
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"log:fetch exception: boom"}));
    drain(*logQueue_);
    EXPECT_EQ(file(kTimingLog),
              "  [2023-11-14 22:13:20 UTC             >] outer\n"
              "  [2023-11-14 22:13:20.001 UTC         :>] fetch\n"
              "  [2023-11-14 22:13:20.002 UTC         <] outer (    2.0ms)\n");
}

TEST_F(LoggingTest, TimeActionWritesALabelledLine) {
    timeAction(ref_, "request", brimvane::mkuri("http://127.0.0.1:18481/main.php?x=1").text());
    logTiming(ref_, "second");
    drain(*logQueue_);
    EXPECT_EQ(file(kTimingLog), "request: http://127.0.0.1:18481/main.php?x=1\nsecond\n");
}

TEST_F(LoggingTest, LuaLinesTimeTheActionAndReturnItsResult) {
    useClock({kT0, plusMs(kT0, 25)});
    EXPECT_EQ(logLuaLine(ref_, "get_item_info(1)", [] { return std::string("item"); }), "item");
    useClock({kT0, plusMs(kT0, 1)});
    int ran = 0;
    logLuaLine(ref_, "void call", [&] { ++ran; });
    EXPECT_EQ(ran, 1);
    // The exception leaves logLuaLine before its line is queued, which is why two lines are
    // drained below.
    EXPECT_THROW(logLuaLine(ref_, "failing", []() -> int { throw std::runtime_error("lua"); }), std::runtime_error);
    EXPECT_EQ(drain(*logQueue_), 2u);
    EXPECT_EQ(file(kLuaLog), "[    25.0ms] get_item_info(1)\n[     1.0ms] void call\n");
}

TEST_F(LoggingTest, ALuaLineThatCannotBeWrittenReportsItself) {
    fs::create_directory(dir_.file(kLuaLog));  // the log file's name is taken by a directory
    ConsoleCapture console;
    logLuaLine(ref_, "call", [] { return 1; });
    // No batch lives here, so appendLine throws inside the queued action and that action's own
    // handler prints the line.
    EXPECT_NO_THROW(drain(*logQueue_));
    auto lines = console.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("lua_log_line error:", 0), 0u) << lines[0];
    EXPECT_NE(lines[0], "lua_log_line error:");
}

TEST_F(LoggingTest, OtherLogActionsThatFailReachTheWriter) {
    fs::create_directory(dir_.file(kTimingLog));
    logTiming(ref_, "line");
    auto action = logQueue_->tryPop();
    ASSERT_TRUE(action);
    // Unlike a Lua line, a timing line has no handler of its own, so without a batch the failure
    // reaches whoever runs the action.
    EXPECT_THROW((*action)(), std::system_error);
}

TEST_F(LoggingTest, HttpLinesGoToTheHttpQueueOnly) {
    logHttpLine(ref_, "GET /main.php", kT0, plusMs(kT0, 100));
    EXPECT_EQ(drain(*logQueue_), 0u);
    EXPECT_EQ(drain(*httpQueue_), 1u);
    EXPECT_EQ(file(kHttpLog), "[   100.0ms] GET /main.php\n");
}

TEST_F(LoggingTest, HttpIntervalsReportFailuresAndWriteNothing) {
    ConsoleCapture console;
    EXPECT_EQ(logHttpInterval(ref_, "api", [] { return 5; }), 5);
    EXPECT_THROW(logHttpInterval(ref_, "api", []() -> int { throw std::runtime_error("reset"); }),
                 std::runtime_error);
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"log_http:api exception: reset"}));
    EXPECT_EQ(drain(*logQueue_) + drain(*httpQueue_), 0u);
}

TEST_F(LoggingTest, DownloadLinesMaskPasswordsInFieldsAndQuery) {
    const brimvane::OptParams login = brimvane::Params{{"loginname", "hero"}, {"password", "hunter2"}, {"secure", "1"}};
    logPageRequestMarker(ref_, brimvane::mkuri("/login.php"), login);
    logPageRequestMarker(ref_, brimvane::mkuri("/login.php?password=hunter2&x=%221"), std::nullopt);
    logPageFetch(ref_, brimvane::mkuri("http://www.example.com/login.php"), login);
    logPageFetch(ref_, brimvane::mkuri("http://www.example.com/main.php"), std::nullopt);
    logFileDownload(ref_, "first", brimvane::Params{});
    drain(*logQueue_);
    const std::string mask(kSecretMask);
    EXPECT_EQ(file(kFilesDownloadedLog),
              "\"proxy:/login.php\"  Just [(\"loginname\",\"hero\"),(\"password\",\"" + mask +
                  "\"),(\"secure\",\"1\")]\n"
                  "\"proxy:/login.php?password=" + mask + "&x=%221\"  Nothing\n"
                  "http://www.example.com/login.php  Just [(\"loginname\",\"hero\"),(\"password\",\"" + mask +
                  "\"),(\"secure\",\"1\")]\n"
                  "http://www.example.com/main.php  Nothing\n"
                  "first  Just []\n");
    EXPECT_EQ(file(kFilesDownloadedLog).find("hunter2"), std::string::npos);
}

// The timing lines as they were once built on the caller's thread, with
// printf: what the lines built on the writer's thread must match byte for byte.
namespace printf_lines {
std::string number(const char* format, double value) {
    int size = std::snprintf(nullptr, 0, format, value);
    std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
    std::snprintf(out.data(), out.size() + 1, format, value);
    return out;
}
std::string fraction(int64_t picos) {
    if (picos <= 0) return "";
    char digits[32];
    std::snprintf(digits, sizeof digits, "%012lld", static_cast<long long>(picos));
    std::string frac(digits);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return "." + frac;
}
std::string utcTime(const brimvane::UtcTime& t) {
    brimvane::CivilTime c = brimvane::civilFromSeconds(t.seconds);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(c.year), c.month, c.day,
                  c.hour, c.minute, c.second);
    return std::string(buf) + fraction(t.picos) + " UTC";
}
std::string head(const brimvane::UtcTime& t, int depth) {
    std::string stamp = utcTime(t);
    if (stamp.size() < 35) stamp += std::string(35 - stamp.size(), ' ');
    return "  [" + stamp + " " + std::string(std::max(depth, 0), ':');
}
std::string start(const brimvane::UtcTime& t, int depth, const std::string& label) {
    return head(t, depth) + ">] " + label;
}
std::string end(const brimvane::UtcTime& t, int depth, const std::string& label, double ms) {
    return head(t, depth) + "<] " + label + " (" + number("%7.1f", ms) + "ms)";
}
}  // namespace printf_lines

const std::vector<brimvane::UtcTime> kTrickyTimes = {
    {0, 0},
    {1699998567, 157565400000},  // 2023-11-14 21:49:27.1575654: trailing zeros of the fraction dropped
    {1699998567, 500000000000},
    {1699998567, 1},             // twelve digits, the last one set
    {1699998567, 999999999999},
    {1699998567, 123456789012},  // 36 characters: no padding is left
    {1699998567, 100000000000},
    {1699998567, 1000000000000},  // a fraction that is not below one second
    {1699998567, -5},             // shows no fraction
    {-1, 0},                      // 1969-12-31 23:59:59
    {-1, 250000000000},
    {951782400, 0},               // 2000-02-29
    {-62135596800, 0},            // year 1: zero-padded to four digits
    {-62198755200, 0},            // year -1
    {-62167219200 - 86400LL * 400, 42},  // before year 0
    {253402300799, 0},            // 9999-12-31 23:59:59
    {253402300800, 0},            // year 10000
    {4102444800LL * 100, 7},
};

TEST_F(LoggingTest, UtcTimeStampsMatchTheirPrintfForm) {
    for (const brimvane::UtcTime& t : kTrickyTimes) {
        SCOPED_TRACE(std::to_string(t.seconds) + " s " + std::to_string(t.picos) + " ps");
        EXPECT_EQ(brimvane::showUtcTime(t), printf_lines::utcTime(t));
        EXPECT_EQ(brimvane::showFraction(t.picos), printf_lines::fraction(t.picos));
    }
}

TEST_F(LoggingTest, TimingLinesBuiltByTheWriterMatchTheirPrintfFormByteForByte) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> trickyMs = {0.0, -0.0, 0.04, 0.05, 0.25, 0.35, 0.95, -0.04, -2.5, 9.95, 12345.67,
                                          999999.95, 1e7, -123456.78, 1e300, 0x1p240,
                                          std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                                          std::numeric_limits<double>::denorm_min(), inf, -inf, nan, -nan};
    const std::vector<std::string> labels = {"", "x", "fetchpage: /main.php?a=1&b=%22", std::string("nul\0\xff", 5),
                                             std::string(300, 'l')};
    std::string expected;
    {
        LogFileBatch batch;  // as on the log writer
        auto write = [&](brimvane::TimingLine line, const std::string& old) {
            brimvane::LogAction(std::move(line))();
            expected += old + "\n";
        };
        size_t n = 0;
        for (const brimvane::UtcTime& t : kTrickyTimes) {
            for (int depth : {-1, 0, 1, 7}) {
                const std::string& label = labels[n % labels.size()];
                double ms = trickyMs[n++ % trickyMs.size()];
                write({brimvane::TimingLine::Shape::sectionStart, depth, t, 0, brimvane::SharedText(label)},
                      printf_lines::start(t, depth, label));
                write({brimvane::TimingLine::Shape::sectionEnd, depth, t, ms, brimvane::SharedText(label)},
                      printf_lines::end(t, depth, label, ms));
            }
        }
        for (double ms : trickyMs) {
            SCOPED_TRACE(ms);
            EXPECT_EQ(intervalEndLine(kT0, 2, "x", ms), printf_lines::end(kT0, 2, "x", ms));
            EXPECT_EQ(msLine(ms, "t"), "[" + printf_lines::number("%8.1f", ms) + "ms] t");
        }
        write({brimvane::TimingLine::Shape::plain, 0, {}, 0, brimvane::SharedText{"request", ": ", "/x"}}, "request: /x");
        write({brimvane::TimingLine::Shape::plain, 0, {}, 0, brimvane::SharedText()}, "");
    }
    EXPECT_EQ(file(kTimingLog), expected);
}

TEST_F(LoggingTest, TimedSectionsGiveThePrintfLinesOfTheirClockReadings) {
    struct Case {
        brimvane::UtcTime t0, t1;
    };
    const std::vector<Case> cases = {{kT0, plusMs(kT0, 5)},
                                     {{1699998567, 157565400000}, {1699998567, 157565400001}},
                                     {plusMs(kT0, 250), kT0},                      // the clock went back
                                     {{0, 0}, {1700000000, 999999999999}},         // a huge elapsed time
                                     {{1699998567, 123456789012}, {1699998568, 0}}};
    std::vector<brimvane::UtcTime> moments;
    std::string expected;
    for (const Case& c : cases) {
        moments.insert(moments.end(), {c.t0, c.t1});
        expected += printf_lines::start(c.t0, 1, "outer: /p") + "\n" +
                    printf_lines::end(c.t1, 1, "outer: /p", elapsedMs(c.t0, c.t1)) + "\n";
    }
    useClock(moments);
    depth_->store(1);
    for (size_t i = 0; i < cases.size(); ++i) logTimeInterval(ref_, "outer: " + std::string("/p"), [] {});
    drain(*logQueue_);
    EXPECT_EQ(file(kTimingLog), expected);
}

TEST_F(LoggingTest, EachFileKeepsTheQueueOrderOfItsLinesAcrossLogKinds) {
    useClock({kT0, plusMs(kT0, 1), plusMs(kT0, 2), plusMs(kT0, 3), plusMs(kT0, 4), plusMs(kT0, 5)});
    timeAction(ref_, "request", "/a.php");
    logTimeInterval(ref_, "outer", [&] {
        queueLogAction(ref_, [] { appendLine(kTimingLog, "own line"); });
        logPageFetch(ref_, brimvane::mkuri("/a.php"), std::nullopt);
        logLuaLine(ref_, "lua call", [] {});
        logTiming(ref_, "plain");
        logTimeInterval(ref_, "inner", [] {});
        queueLogAction(ref_, [] { appendLine(kLuaLog, "own lua line"); });
    });
    logHttpLine(ref_, "GET /a.php", kT0, plusMs(kT0, 7));
    {
        LogFileBatch batch;  // as on the log writer
        drain(*logQueue_);
        drain(*httpQueue_);
    }
    EXPECT_EQ(file(kTimingLog),
              "request: /a.php\n"
              "  [2023-11-14 22:13:20 UTC             >] outer\n"
              "own line\n"
              "plain\n"
              "  [2023-11-14 22:13:20.003 UTC         :>] inner\n"
              "  [2023-11-14 22:13:20.004 UTC         :<] inner (    1.0ms)\n"
              "  [2023-11-14 22:13:20.005 UTC         <] outer (    5.0ms)\n");
    EXPECT_EQ(file(kLuaLog), "[     1.0ms] lua call\nown lua line\n");
    EXPECT_EQ(file(kFilesDownloadedLog), "/a.php  Nothing\n");
    EXPECT_EQ(file(kHttpLog), "[     7.0ms] GET /a.php\n");
}

TEST_F(LoggingTest, ABatchOpensEachFileOnceAndKeepsTheOrderOfItsLines) {
    size_t opened = 0;
    {
        LogFileBatch batch;
        // The names alternate, so lastFile_ misses on each of these lines and the lookup falls
        // back to the search; "last" then hits it.
        for (int i = 0; i < 6; ++i) appendLine(i % 2 ? "a.txt" : "b.txt", "line " + std::to_string(i));
        appendLine("a.txt", "last");
        EXPECT_FALSE(fs::exists(dir_.file("a.txt")));  // kept until the batch ends
        // Written out by hand, because the count has to be read while the batch still exists; its
        // destructor then finds nothing left.
        batch.writeOut();
        opened = batch.opened();
    }
    EXPECT_EQ(opened, 2u);
    EXPECT_EQ(file("a.txt"), "line 1\nline 3\nline 5\nlast\n");
    EXPECT_EQ(file("b.txt"), "line 0\nline 2\nline 4\n");
}

TEST_F(LoggingTest, InABatchEachLineOfAFileThatCannotBeOpenedIsShownWithItsOwnPrefix) {
    ConsoleCapture console;
    {
        LogFileBatch batch;
        appendLine("missing/x.txt", "first");
        appendLine("ok.txt", "kept");
        // Joins "first" in the same kept file, so one failed open yields two console lines, each
        // with its own prefix; ok.txt is still written.
        appendLine("missing/x.txt", "second", "lua_log_line error:");
    }
    EXPECT_EQ(file("ok.txt"), "kept\n");
    EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                   "writelog error: cannot open missing/x.txt: No such file or directory",
                                   "lua_log_line error:cannot open missing/x.txt: No such file or directory"}));
}

TEST_F(LoggingTest, WithoutABatchEachLineIsAppendedOnItsOwn) {
    appendLine("a.txt", "one");
    {
        LogFileBatch batch;
        appendLine("a.txt", "two");
    }
    // The ended batch has restored the null pointer, so this line goes straight to the file, after
    // the "two" that the destructor wrote.
    appendLine("a.txt", "three");
    EXPECT_EQ(file("a.txt"), "one\ntwo\nthree\n");
}

}  // namespace
}  // namespace brimvane
