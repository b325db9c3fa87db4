// Test fixture of the server module's end-to-end tests (header only, not
// linked into the program): the brimvane program run as a child process in a
// temporary working directory, against the fake game server, with a real
// loopback client as the browser. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/platform.h"
#include "core/version.h"
#include "support/fake_game_server.h"
#include "support/server_pipeline_fixture.h"
#include "support/server_test_client.h"
#include "support/server_test_process.h"
#include "support/test_support.h"

namespace brimvane::servertest {

using Environment = std::map<std::string, std::optional<std::string>>;

class EndToEnd : public ::testing::Test {
protected:
    EndToEnd() : EndToEnd(testsupport::FakeGameServer::Options{}) {}
    explicit EndToEnd(testsupport::FakeGameServer::Options options) : game_(options) {
        // The scripts that ship with the program.
        std::filesystem::copy(BRIMVANE_SHIPPED_SCRIPTS, dir_.path() + "/scripts");
        std::filesystem::create_directories(dir_.path() + "/cache/data");
    }

    Environment environment() const {
        Environment env = {
            {"BRIMVANE_PORT", std::to_string(port_)},
            {"BRIMVANE_LAUNCH_BROWSER", "0"},
            {"BRIMVANE_DIRECTORY", dir_.path() + "/data"},
            {"BRIMVANE_SERVER", game_.baseUrl()},
            {"BRIMVANE_USE_PROXY_SERVER", std::nullopt},
        };
        for (const char* host : {"BRIMVANE_UPDATE_SERVER", "BRIMVANE_DATA_REPOSITORY_SERVER",
                                 "BRIMVANE_USERSCRIPT_SERVER", "BRIMVANE_FAXBOT_SERVER"})
            env[host] = "127.0.0.1:" + std::to_string(unusedPort_);
        return env;
    }

    // Data files stamped now: the start-up check ends at once.
    void markDataFilesFresh() {
        testsupport::writeFile(dir_.file("cache/data/last_update"),
                               brimvane::showValue(std::pair<std::string, brimvane::UtcTime>{brimvane::versionTag, nowUtc()}));
    }

    void start(const Environment& changes = {}) {
        Environment env = environment();
        for (const auto& [name, value] : changes) env[name] = value;
        expectNoSanitizerReport();
        program_ = std::make_unique<ChildProgram>(BRIMVANE_BINARY, dir_.path(), env);
    }

    // The program runs under the tests' sanitizers: a report of theirs fails the test.
    void expectNoSanitizerReport() {
        if (!program_) return;
        std::string output = program_->stop();
        EXPECT_EQ(output.find("Sanitizer:"), std::string::npos) << output;
    }
    void TearDown() override { expectNoSanitizerReport(); }

    // Started, listening and past the first data-file check.
    void startServing(const Environment& changes = {}) {
        markDataFilesFresh();
        start(changes);
        ASSERT_TRUE(eventually([&] { return browserGet(port_, "/brimvane-test").status == 200; }))
            << program_->output();
    }

    std::string logFile(const std::string& name) const {
        std::string path = dir_.file(name);
        return std::filesystem::exists(path) ? testsupport::readFile(path) : std::string();
    }

    std::vector<brimvane::DbRow> pageloadRows(size_t count) {
        std::string path = dir_.path() + "/data/logs/raw/Testchar-5.ascension-log.sqlite3";
        std::vector<brimvane::DbRow> rows;
        eventually([&] {
            if (!std::filesystem::exists(path)) return false;
            brimvane::Database db(path);
            try {
                rows = brimvane::dbQuery(db, "SELECT requestedurl, retrievedurl, pagetext, sessionid, parameters FROM pageloads ORDER BY idx;", {});
            } catch (...) {
                return false;
            }
            return rows.size() >= count;
        });
        return rows;
    }

    testsupport::TempDir dir_;
    testsupport::FakeGameServer game_;
    int port_ = closedPort();
    int unusedPort_ = closedPort();
    std::unique_ptr<ChildProgram> program_;
};

}  // namespace brimvane::servertest
