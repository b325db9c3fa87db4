// A game session with a real state database (in a temporary directory, on a
// real writer thread) for the state store's tests. The status is Hero's,
// ascension 12 ("ascensions" 11), day 3, 500 turns, until a test changes it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/directories.h"
#include "core/request_context.h"
#include "core/session_key.h"
#include "game/state.h"
#include "game/state_load.h"
#include "server/db_writers.h"
#include "support/test_context.h"
#include "support/test_support.h"

namespace brimvane {

class StateFixture : public ::testing::Test {
protected:
    StateFixture() {
        session_.setStatus(testsupport::statusJson("Hero", 500, 11, 3));
        realRunner_ = makeStateDbRunner(std::make_shared<DbWriters>(DbFileKind::State));
        session_.data().stateDbRunner = [this](const brimvane::RefType& r, brimvane::DbAction action) {
            realRunner_(r, std::move(action));
            ++queued_;
        };
    }

    brimvane::RefType ref(bool stateValid = true) const { return session_.ref(cookie_, stateValid); }
    // Loads the state as a request's context does, and gives the cell's sets.
    brimvane::StateMaps load() {
        loadStateFromDb(ref(false));
        return stateSnapshot(ref());
    }
    void setStatus(long long turns, long long ascensions, long long day) {
        session_.setStatus(testsupport::statusJson("Hero", turns, ascensions, day));
    }

    // Returns once every action queued before has run.
    void drain() {
        auto done = brimvane::newResultCell<bool>();
        realRunner_(ref(), [done](brimvane::Database&) { done->setValue(true); });
        done->wait();
    }
    // Runs SQL on the state file through a connection of the test's own.
    std::vector<brimvane::DbRow> query(const std::string& sql) {
        drain();
        brimvane::Database reader(brimvane::filePathFor("state", "character-Hero.state.sqlite3"));
        return brimvane::dbQuery(reader, sql, {});
    }
    std::map<std::string, std::string> rows(const std::string& table) {
        std::map<std::string, std::string> out;
        for (const auto& row : query("SELECT name, value FROM " + table + ";")) out[*row[0]] = *row[1];
        return out;
    }
    std::vector<std::string> tables() {
        std::vector<std::string> out;
        for (const auto& row : query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;"))
            out.push_back(*row[0]);
        return out;
    }
    std::string sessionTable(const std::string& day = "3") const {
        return "session_12_" + day + "_" + brimvane::md5hex("abc123");
    }

    testsupport::TempDir dir_;
    testsupport::ScopedEnv base_{"BRIMVANE_DIRECTORY", dir_.path()};
    testsupport::TestSession session_;
    std::optional<std::string> cookie_ = std::string("PHPSESSID=abc123");
    brimvane::DbRunner realRunner_;
    std::atomic<int> queued_{0};
};

}  // namespace brimvane
