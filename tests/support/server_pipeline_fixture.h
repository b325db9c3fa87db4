// Test fixture of the server module's in-process tests (header only, not linked
// into the program): a fake game server, a temporary working and data
// directory, server values with real database writers, scripts the test can
// steer, and the contexts the connection thread would build. Log actions are
// run only when a test drains them.
#pragma once

#include <thread>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>

#include "core/database.h"
#include "core/platform.h"
#include "core/request_context.h"
#include "core/session_key.h"
#include "core/version.h"
#include "scripts/script_points.h"
#include "server/db_writers.h"
#include "server/sessions.h"
#include "server/workers.h"
#include "support/fake_game_server.h"
#include "support/server_test_client.h"
#include "support/test_support.h"

namespace brimvane::servertest {

// Scripts that pass pages through unless a test gives them something to do.
class SteeredScripts : public PassThroughScripts {
public:
    using Intercept = std::function<ScriptResult<InterceptedPage>(const brimvane::RefType&, const brimvane::Uri&,
                                                                  const brimvane::Params&, const std::string&)>;
    Intercept intercept;  // unset: the pass-through fetch
    std::optional<ScriptFailure> processFailure, automateFailure, printerFailure, chatFailure;
    std::string printerMark;  // appended by printer.lua when not empty
    std::atomic<int> interceptRuns{0}, processRuns{0}, automateRuns{0}, printerRuns{0}, chatRuns{0};
    brimvane::Params printerParams() {
        std::lock_guard<std::mutex> lock(paramsMutex);
        return lastPrinterParams;
    }
    std::vector<std::thread::id> processThreads() {
        std::lock_guard<std::mutex> lock(paramsMutex);
        return processThreadIds;
    }

    ScriptResult<InterceptedPage> runInterceptScript(const brimvane::RefType& ref, const brimvane::Uri& uri,
                                                     const brimvane::Params& pairs, const std::string& type) override {
        ++interceptRuns;
        if (intercept) return intercept(ref, uri, pairs, type);
        return PassThroughScripts::runInterceptScript(ref, uri, pairs, type);
    }
    ScriptResult<std::string> runProcessPageScript(const brimvane::RefType&, const brimvane::Uri&, const brimvane::Uri&,
                                                   const std::string& page, const brimvane::Params&) override {
        {
            std::lock_guard<std::mutex> lock(paramsMutex);
            processThreadIds.push_back(std::this_thread::get_id());
        }
        ++processRuns;
        return outcome(processFailure, page);
    }
    ScriptResult<std::string> runAutomateScript(const brimvane::RefType&, const brimvane::Uri&, const brimvane::Uri&,
                                                const std::string& page, const brimvane::Params&) override {
        ++automateRuns;
        return outcome(automateFailure, page);
    }
    ScriptResult<std::string> runPrinterScript(const brimvane::RefType&, const brimvane::Uri&, const brimvane::Uri&,
                                               const std::string& page, const brimvane::Params& pairs) override {
        ++printerRuns;
        {
            std::lock_guard<std::mutex> lock(paramsMutex);
            lastPrinterParams = pairs;
        }
        return outcome(printerFailure, page + printerMark);
    }
    ScriptResult<std::string> runChatScript(const brimvane::RefType&, const brimvane::Uri&, const brimvane::Uri&,
                                            const std::string& page, const brimvane::Params&) override {
        ++chatRuns;
        return outcome(chatFailure, "chat:" + page);
    }

private:
    std::mutex paramsMutex;
    brimvane::Params lastPrinterParams;
    std::vector<std::thread::id> processThreadIds;

    static ScriptResult<std::string> outcome(const std::optional<ScriptFailure>& failure, const std::string& page) {
        if (failure) return *failure;
        return page;
    }
};

inline int closedPort() { return testsupport::closedLoopbackPort(); }

// The data-file check that every page request starts must never leave loopback.
inline void keepDataFileHostsLocal() {
    for (const char* name : {"BRIMVANE_UPDATE_SERVER", "BRIMVANE_DATA_REPOSITORY_SERVER",
                             "BRIMVANE_USERSCRIPT_SERVER", "BRIMVANE_FAXBOT_SERVER"})
        ::setenv(name, "127.0.0.1:1", 1);
}

// Server-wide values with fresh queues, cells, page lane and session table;
// no worker serves the other queues, and no page handler or database runner is set.
inline ServerValues serverWithEmptyQueues() {
    ServerValues server;
    server.logQueue = std::make_shared<brimvane::ActionQueue>();
    server.chatLogChannel = std::make_shared<brimvane::ActionQueue>();
    server.intervalDepth = std::make_shared<std::atomic<int>>(0);
    server.backgroundContext = backgroundContextFor(server);
    server.pageLane = std::make_shared<brimvane::SerialLane>("page worker");
    server.chatQueue = std::make_shared<RequestQueue>();
    server.sessionMap = std::make_shared<SessionMap>();
    return server;
}

// A database runner that can be closed: the page loggers are detached and may
// still be on their way when a test ends, and once the test's directory
// setting is gone their rows must not open files anywhere else.
// Closing waits for a call in progress; later calls are dropped.
struct DbRunnerGate {
    std::mutex mutex;
    bool open = true;

    void close() {
        std::lock_guard<std::mutex> lock(mutex);
        open = false;
    }
};

inline brimvane::DbRunner behindGate(std::shared_ptr<DbRunnerGate> gate, brimvane::DbRunner runner) {
    return [gate = std::move(gate), runner = std::move(runner)](const brimvane::RefType& ref, brimvane::DbAction action) {
        std::lock_guard<std::mutex> lock(gate->mutex);
        if (gate->open) runner(ref, std::move(action));
    };
}

class PipelineFixture : public ::testing::Test {
protected:
    PipelineFixture()
        : cwd_(dir_.path()), dataDir_("BRIMVANE_DIRECTORY", dir_.path() + "/data"), scripts_(std::make_shared<SteeredScripts>()) {
        keepDataFileHostsLocal();
        markDataFilesFresh();
        server_ = serverWithEmptyQueues();
        auto logDbWriters = std::make_shared<DbWriters>(DbFileKind::PageLoad);
        server_.logDbRunner = behindGate(dbGate_, makeLogDbRunner(logDbWriters));
        server_.logDbFileRunner = makeLogDbFileRunner(logDbWriters);
        server_.stateDbRunner = behindGate(dbGate_, makeStateDbRunner(std::make_shared<DbWriters>(DbFileKind::State)));
        installScripts(scripts_);
    }
    ~PipelineFixture() override {
        dbGate_->close();
        installScripts(nullptr);
    }

    // The context the connection thread builds for a request to `base`.
    brimvane::RefType connectionRef(const std::optional<std::string>& cookie, bool chat = false,
                               std::optional<std::string> base = std::nullopt) {
        std::string target = base.value_or(game_.baseUrl());
        auto session = findOrCreateSession(server_, SessionKey{brimvane::get_sessid(cookie), target});
        return browserRequestContext(server_, session, chat,
                                     brimvane::ConnectionType{cookie, upstreamUserAgent("TestBrowser"),
                                                         *brimvane::Uri::parseAbsolute(target), nullptr});
    }

    // A data-file stamp of now: the check each page request starts finds nothing to do.
    void markDataFilesFresh() {
        std::filesystem::create_directories(dir_.path() + "/cache/data");
        testsupport::writeFile(dir_.file("cache/data/last_update"),
                               brimvane::showValue(std::pair<std::string, brimvane::UtcTime>{brimvane::versionTag, nowUtc()}));
    }

    // Runs the queued text-log actions here and gives the file's text ("" when missing).
    std::string logFile(const std::string& name) {
        while (auto action = server_.logQueue->tryPop()) runLogAction(*action);
        std::string path = dir_.file(name);
        return std::filesystem::exists(path) ? testsupport::readFile(path) : std::string();
    }

    std::string pageloadDbPath(const std::string& file = "Testchar-5.ascension-log.sqlite3") {
        return dir_.path() + "/data/logs/raw/" + file;
    }

    // The pageloads rows, waiting until there are `count` of them.
    std::vector<brimvane::DbRow> pageloads(size_t count) {
        std::vector<brimvane::DbRow> rows;
        eventually([&] {
            if (!std::filesystem::exists(pageloadDbPath())) return false;
            brimvane::Database db(pageloadDbPath());
            try {
                if (brimvane::dbQuery(db, "SELECT name FROM sqlite_master WHERE name = 'pageloads';", {}).empty())
                    return false;
                rows = brimvane::dbQuery(db,
                                    "SELECT time, statusbefore, statusafter, statebefore, stateafter, sessionid, "
                                    "requestedurl, parameters, retrievedurl, pagetext FROM pageloads ORDER BY idx;",
                                    {});
            } catch (...) {
                return false;
            }
            return rows.size() >= count;
        });
        return rows;
    }

    testsupport::TempDir dir_;
    testsupport::ScopedCwd cwd_;
    testsupport::ScopedEnv dataDir_;
    testsupport::FakeGameServer game_;
    std::shared_ptr<DbRunnerGate> dbGate_ = std::make_shared<DbRunnerGate>();
    ServerValues server_;
    std::shared_ptr<SteeredScripts> scripts_;
};

}  // namespace brimvane::servertest
