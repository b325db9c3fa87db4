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

#include "core/request_context.h"
#include "game/api.h"
#include "game/upstream.h"
#include "transport/transport.h"

namespace brimvane::testsupport {

inline brimvane::ProcessingRefStuff pipelinedProcessing() {
    brimvane::ProcessingRefStuff p;
    p.requestSender = brimvane::pipelinedRequest;
    p.rawPageFetcher = [](const brimvane::RefType& ref, const brimvane::Uri& uri, const brimvane::OptParams& fields) {
        return brimvane::pipelinedRequest(ref, uri, fields, false);
    };
    p.pageFetcher = [](const brimvane::RefType& ref, const brimvane::Uri& uri, const brimvane::OptParams& fields) {
        auto wait = brimvane::pipelinedRequest(ref, uri, fields, false);
        return brimvane::Waiter<brimvane::PageOutcome>([wait]() -> brimvane::PageOutcome {
            try {
                auto answer = wait();
                return brimvane::LoadedPage{answer.body, answer.uri};
            } catch (const std::exception& e) {
                return brimvane::FailedPage{std::string("error page: ") + e.what(), brimvane::mkuri("/error")};
            }
        });
    };
    p.statusAction = brimvane::cachedApiStatus;
    return p;
}

class FakeGameSession {
public:
    explicit FakeGameSession(const std::string& baseUrl,
                             std::optional<std::string> cookie = std::string("PHPSESSID=abc123"),
                             brimvane::ChannelTimeLimits limits = brimvane::ChannelTimeLimits::fromEnvironment())
        : logQueue_(std::make_shared<brimvane::ActionQueue>()),
          httpLogQueue_(std::make_shared<brimvane::ActionQueue>()),
          data_(std::make_shared<brimvane::SessionDataType>()),
          channel_(brimvane::openConnectionChannel(baseUrl, limits)),
          baseUri_(brimvane::mkuri(baseUrl)),
          cookie_(std::move(cookie)) {}

    brimvane::RefType ref() const { return refWith(cookie_); }
    brimvane::RefType refWith(std::optional<std::string> cookie) const {
        brimvane::RefType r;
        r.logstuff = {logQueue_, httpLogQueue_};
        r.processingstuff = pipelinedProcessing();
        r.otherstuff.connection = brimvane::ConnectionType{std::move(cookie), "test-agent", baseUri_, channel_};
        r.otherstuff.sessiondata = data_;
        r.otherstuff.intervalDepth = std::make_shared<std::atomic<int>>(0);
        r.stateValid = false;
        return r;
    }

    brimvane::SessionDataType& data() { return *data_; }
    const brimvane::ActionQueuePtr& httpLogQueue() const { return httpLogQueue_; }
    // Runs the queued http-log actions (they append to "http-log.txt" in the
    // working directory).
    void writeHttpLog() {
        while (auto action = httpLogQueue_->tryPop()) (*action)();
    }

private:
    brimvane::ActionQueuePtr logQueue_, httpLogQueue_;
    brimvane::SessionData data_;
    std::shared_ptr<brimvane::ConnectionChannel> channel_;
    brimvane::Uri baseUri_;
    std::optional<std::string> cookie_;
};

}  // namespace brimvane::testsupport
