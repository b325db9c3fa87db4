// Request contexts for tests that need a game session without a game server:
// the game status comes from a text the test sets (and may change between
// calls, e.g. to move to a new day), log lines go to a queue nobody drains.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/request_context.h"

namespace brimvane::testsupport {

// A status answer as the game's API gives it, with the five facts the
// system keys on.
inline std::string statusJson(const std::string& name, long long turnsplayed, long long ascensions,
                              long long daysthisrun, const std::string& pwd = "0123456789abcdef") {
    return "{\"status\":{\"name\":\"" + name + "\",\"turnsplayed\":" + std::to_string(turnsplayed) +
           ",\"ascensions\":" + std::to_string(ascensions) + ",\"daysthisrun\":" + std::to_string(daysthisrun) +
           ",\"pwd\":\"" + pwd + "\"},\"inventory\":{}}";
}

class TestSession {
public:
    TestSession() : status_(std::make_shared<brimvane::LockedCell<std::string>>()),
                    data_(std::make_shared<brimvane::SessionDataType>()),
                    logQueue_(std::make_shared<brimvane::ActionQueue>()) {}

    void setStatus(const std::string& statusText) { status_->set(statusText); }
    brimvane::SessionDataType& data() { return *data_; }
    const brimvane::SessionData& sessionData() const { return data_; }

    // A context of this session with the given cookie and state flag.
    brimvane::RefType ref(std::optional<std::string> cookie = std::string("PHPSESSID=abc123"),
                     bool stateValid = true) const {
        brimvane::ProcessingRefStuff processing;
        auto status = status_;
        processing.statusAction = [status](const brimvane::RefType&) {
            return std::function<brimvane::StatusReadingPtr()>([status] { return brimvane::makeStatusReading(status->get()); });
        };
        brimvane::RefType r;
        r.logstuff = {logQueue_, logQueue_};
        r.processingstuff = processing;
        r.otherstuff.connection = brimvane::ConnectionType{std::move(cookie), "test-agent",
                                                      brimvane::mkuri("http://127.0.0.1:1/"), nullptr};
        r.otherstuff.sessiondata = data_;
        r.otherstuff.intervalDepth = std::make_shared<std::atomic<int>>(0);
        r.stateValid = stateValid;
        return r;
    }

private:
    std::shared_ptr<brimvane::LockedCell<std::string>> status_;
    brimvane::SessionData data_;
    brimvane::ActionQueuePtr logQueue_;
};

}  // namespace brimvane::testsupport
