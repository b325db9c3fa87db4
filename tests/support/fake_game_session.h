// A game session for tests against the fake game server: a real channel, a
// cookie and user agent, and stand-ins for the page road's fetch functions on
// pipelinedRequest without refresh (a failed page fetch gives a FailedPage at
// "/error"); the real status action.
// Header-only, for tests linking brimvane_game; contexts work on any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/util.h"
#include "core/util_types.h"
#include "game/api.h"
#include "game/upstream.h"
#include "transport/transport.h"

namespace testsupport {

inline qel::ProcessingRefStuff pipelinedProcessing() {
    qel::ProcessingRefStuff p;
    p.requestSender = qel::pipelinedRequest;
    p.rawPageFetcher = [](const qel::RefType& ref, const qel::Uri& uri, const qel::OptParams& fields) {
        return qel::pipelinedRequest(ref, uri, fields, false);
    };
    p.pageFetcher = [](const qel::RefType& ref, const qel::Uri& uri, const qel::OptParams& fields) {
        auto wait = qel::pipelinedRequest(ref, uri, fields, false);
        return qel::Waiter<qel::PageOutcome>([wait]() -> qel::PageOutcome {
            try {
                auto answer = wait();
                return qel::LoadedPage{answer.body, answer.uri};
            } catch (const std::exception& e) {
                return qel::FailedPage{std::string("error page: ") + e.what(), qel::mkuri("/error")};
            }
        });
    };
    p.statusAction = qel::cachedApiStatus;
    return p;
}

class FakeGameSession {
public:
    explicit FakeGameSession(const std::string& baseUrl,
                             std::optional<std::string> cookie = std::string("PHPSESSID=abc123"),
                             qel::ChannelTimeLimits limits = qel::ChannelTimeLimits::fromEnvironment())
        : logQueue_(std::make_shared<qel::ActionQueue>()),
          httpLogQueue_(std::make_shared<qel::ActionQueue>()),
          data_(std::make_shared<qel::SessionDataType>()),
          channel_(qel::openConnectionChannel(baseUrl, limits)),
          baseUri_(qel::mkuri(baseUrl)),
          cookie_(std::move(cookie)) {}

    qel::RefType ref() const { return refWith(cookie_); }
    qel::RefType refWith(std::optional<std::string> cookie) const {
        qel::RefType r;
        r.logstuff = {logQueue_, httpLogQueue_};
        r.processingstuff = pipelinedProcessing();
        r.otherstuff.connection = qel::ConnectionType{std::move(cookie), "test-agent", baseUri_, channel_};
        r.otherstuff.sessiondata = data_;
        r.otherstuff.intervalDepth = std::make_shared<std::atomic<int>>(0);
        r.stateValid = false;
        return r;
    }

    qel::SessionDataType& data() { return *data_; }
    const qel::ActionQueuePtr& httpLogQueue() const { return httpLogQueue_; }
    // Runs the queued http-log actions (they append to "http-log.txt" in the
    // working directory).
    void writeHttpLog() {
        while (auto action = httpLogQueue_->tryPop()) (*action)();
    }

private:
    qel::ActionQueuePtr logQueue_, httpLogQueue_;
    qel::SessionData data_;
    std::shared_ptr<qel::ConnectionChannel> channel_;
    qel::Uri baseUri_;
    std::optional<std::string> cookie_;
};

}  // namespace testsupport
