// Test fixture of the script host's tests (header only): a game session with
// a real state database (StateFixture), a temporary working directory holding
// the scripts/ folder the test writes, a log queue the test drains into the
// text logs, and helpers that run a script through the real runners.
#pragma once

#include <filesystem>
#include <string>

#include "core/console.h"
#include "core/logging.h"
#include "scripts/script_runners.h"
#include "support/state_test_fixture.h"
#include "support/test_support.h"

namespace brimvane::scripttest {

class ScriptFixture : public StateFixture {
protected:
    ScriptFixture() { std::filesystem::create_directories(dir_.path() + "/scripts"); }

    // A context of the session whose log lines go to the fixture's queue.
    brimvane::RefType context(bool stateValid = true) const {
        brimvane::RefType r = ref(stateValid);
        r.logstuff = {logQueue_, logQueue_};
        return r;
    }

    void writeScript(const std::string& path, const std::string& text) { testsupport::writeFile(dir_.file(path), text); }

    // Runs the queued log actions and gives the log file's text ("" when missing).
    std::string logFile(const std::string& name) {
        while (auto action = logQueue_->tryPop()) (*action)();
        std::string path = dir_.file(name);
        return std::filesystem::exists(path) ? testsupport::readFile(path) : std::string();
    }

    // Writes the script as `path` and runs it once at the level with the pairs and page.
    RunResult run(RunLevel level, const std::string& path, const std::string& script, const brimvane::Params& pairs = {},
                  const std::string& page = "", bool stateValid = true) {
        writeScript(path, script);
        return runLuaScript(level, path, context(stateValid), pairs, page);
    }
    // The one text a run gave; a failure or another result gives a text that says so.
    std::string text(const RunResult& result) {
        if (auto* failure = std::get_if<ScriptFailure>(&result)) return "<failure " + failure->message + ">";
        const auto& values = std::get<std::vector<ScriptValue>>(result);
        if (values.size() != 1 || !values[0]) return "<results " + brimvane::showValue(values) + ">";
        return *values[0];
    }
    // Each call writes a script file of its own, so a cached instance of an
    // earlier call is never reused.
    std::string runText(RunLevel level, const std::string& script, bool stateValid = true) {
        return text(run(level, "scripts/test-" + std::to_string(++scriptCount_) + ".lua", script, {}, "", stateValid));
    }

    testsupport::ScopedCwd cwd_{dir_.path()};
    int scriptCount_ = 0;
    brimvane::ActionQueuePtr logQueue_ = std::make_shared<brimvane::ActionQueue>();
};

}  // namespace brimvane::scripttest
