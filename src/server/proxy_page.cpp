// processPage with its processor and the page loggers (on pooled threads),
// loadPageNow (the processor on the caller's thread), and the raw fetches.
#include "server/proxy_page.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/console.h"
#include "core/failures.h"
#include "core/form_fields.h"
#include "core/logging.h"
#include "core/pageload_log.h"
#include "core/platform.h"
#include "core/request_context.h"
#include "core/thread_tools.h"
#include "game/state.h"
#include "scripts/script_points.h"
#include "server/error_page.h"
#include "transport/transport.h"

namespace brimvane {

namespace {

using StatusReader = std::function<brimvane::StatusReadingPtr()>;

void appendParams(brimvane::Params& out, const brimvane::OptParams& more) {
    if (more) out.insert(out.end(), more->begin(), more->end());
}

// What the caller's thread takes before the request is sent.
struct PageLoad {
    brimvane::RefType ref;
    brimvane::Uri uri;
    brimvane::OptParams fields;
    StatusReader statusBefore;
    brimvane::LocalTime time;
    std::optional<brimvane::StateMaps> stateBefore;
};

// What the processor hands to the logger.
struct FetchedPage {
    brimvane::UpstreamResult raw;
    StatusReader statusAfter;
    std::optional<brimvane::StateMaps> stateAfter;
};

// A page at least this large is logged before it goes on to the scripts
// after process-page.lua, and they wait for its row: so the row's copies of
// the page (the raw text, the record SQLite builds) are never alive at once
// with a script's copies of it.
constexpr size_t kLargePageBytes = 1 << 20;
constexpr std::chrono::seconds kLargePageRowWait{60};

// Takes the fetched page's body for the row; true when the row was queued.
bool logPageLoad(const PageLoad& load, FetchedPage& fetched, RowEnded rowEnded = nullptr) {
    try {
        brimvane::StatusReadingPtr before = load.statusBefore();
        brimvane::StatusReadingPtr after = fetched.statusAfter();
        // The row's file follows the status the page came back with, however
        // late its logger runs: by then a later page's status may be on its
        // way (and a held later page would hold the row with it).
        logPageload(brimvane::withStatusReading(load.ref, after), before->text, load.time, load.stateBefore, load.uri,
                    load.fields, fetched.raw.uri, std::move(fetched.raw.body), after->text, fetched.stateAfter,
                    std::move(rowEnded));
        return true;
    } catch (const brimvane::ConnectionException& e) {
        consoleLine(std::string("processpage logging error: ") + e.what());
    } catch (...) {
        errorLine("page logger for " + maskedUriText(load.uri) + " ended: " + brimvane::currentExceptionText());
    }
    return false;
}

// The page loggers that have not queued their row yet: at an interrupt the
// run waits for them before it waits for the writers.
brimvane::InFlightCount& loggersInFlight() {
    static auto* loggers = new brimvane::InFlightCount();  // outlives every pooled logger
    return *loggers;
}

struct LoggerInFlight {
    LoggerInFlight() { loggersInFlight().added(); }
    ~LoggerInFlight() { loggersInFlight().finished(); }
    LoggerInFlight(const LoggerInFlight&) = delete;
    LoggerInFlight& operator=(const LoggerInFlight&) = delete;
};

// The page loggers: the pages of one game session are logged one after the
// other, in the order they were handed over, by a pooled thread that stays
// for a short pause after its last page (pages handed over meanwhile wake
// nobody). Sessions are logged side by side, so a page whose status answer is
// held back holds back only its own session's rows, whose status answers come
// behind it anyway.
class PageLoggers {
public:
    using Logging = std::function<void()>;
    static constexpr std::chrono::milliseconds kLingerPause{5};

    // The logger's wake waits for the caller's answer unless `wakeNow`.
    void hand(const void* session, Logging logging, bool wakeNow) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Lane& lane = lanes_[session];
            lane.waiting.push_back(std::move(logging));
            if (lane.running) return;
            lane.running = true;
        }
        try {
            auto serve = [this, session] { serveLane(session); };
            if (wakeNow) brimvane::runPooled("page logger", serve);
            else brimvane::runPooledAfterAnswer("page logger", serve);
        } catch (...) {
            dropLane(session);  // no thread to log them: the pages go, and the failure is raised
            throw;
        }
    }

    // At an interrupt: lingering loggers look again at once.
    void hurry() { linger_.notify_all(); }

private:
    struct Lane {
        std::deque<Logging> waiting;
        bool running = false;
    };

    void serveLane(const void* session) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            std::deque<Logging> batch;
            batch.swap(lanes_[session].waiting);
            if (batch.empty()) {
                linger_.wait_for(lock, kLingerPause);
                if (lanes_[session].waiting.empty()) {
                    lanes_.erase(session);
                    return;
                }
                continue;
            }
            lock.unlock();
            logEach(batch);
            lock.lock();
        }
    }

    void dropLane(const void* session) {
        std::deque<Logging> dropped;
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(lanes_[session].waiting);
        lanes_.erase(session);
    }

    // Each page's copies go as soon as it is logged.
    static void logEach(std::deque<Logging>& batch) {
        for (Logging& item : batch) {
            Logging logging = std::move(item);
            try {
                logging();
            } catch (...) {
                // logPageLoad reports its own failures; only a failing report comes here.
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable linger_;  // only the interrupt rings it: the pause is a timed one
    std::map<const void*, Lane> lanes_;
};

PageLoggers& pageLoggers() {
    static auto* loggers = new PageLoggers();  // kept for the run: outlives every pooled logger
    return *loggers;
}

void handToLogger(const PageLoad& load, FetchedPage fetched, RowEnded rowEnded, bool wakeNow) {
    auto inFlight = std::make_shared<LoggerInFlight>();  // also ended when the page cannot be handed over
    pageLoggers().hand(
        load.ref.sessiondata().get(),
        [load, fetched = std::move(fetched), rowEnded = std::move(rowEnded), inFlight]() mutable {
            // A row that could not even be queued ends here for whoever waits for it.
            if (!logPageLoad(load, fetched, rowEnded) && rowEnded) rowEnded();
            inFlight.reset();
        },
        wakeNow);
}

// A large page is logged in its turn like any other, and this thread waits
// (bounded) until its row is over; so the wakes it has put off, such as the
// start of the logger of a page before it, come first.
void logLargePageNow(const PageLoad& load, FetchedPage fetched) {
    auto ended = brimvane::newResultCell<bool>();
    handToLogger(load, std::move(fetched), [ended] { ended->setValue(true); }, true);
    brimvane::AfterAnswer::runNow();
    (void)ended->waitFilledFor(kLargePageRowWait);
}

void logPage(const PageLoad& load, FetchedPage fetched) {
    if (fetched.raw.body.size() >= kLargePageBytes) logLargePageNow(load, std::move(fetched));
    else handToLogger(load, std::move(fetched), nullptr, false);
}

// The raw fetch's wait action is dropped once it gave the page, and with it
// the fetch's own copy of the page.
brimvane::PageOutcome fetchAndProcess(const PageLoad& load, brimvane::Waiter<brimvane::UpstreamResult> rawWait) {
    const brimvane::RefType& ref = load.ref;
    std::string uriText = maskedUriText(load.uri);
    try {
        FetchedPage fetched;
        fetched.raw = logTimeInterval(ref, "fetchpage: " + uriText, [&] { return rawWait(); });
        rawWait = nullptr;
        fetched.statusAfter = ref.processing().statusAction(ref);
        brimvane::Params params = pageScriptParams(load.uri, fetched.raw.uri, load.fields);
        auto scripts = installedScripts();
        ScriptResult<std::string> processed = logTimeInterval(ref, "processing: " + uriText, [&] {
            return scripts->runProcessPageScript(ref, load.uri, fetched.raw.uri, fetched.raw.body, params);
        });
        fetched.stateAfter = pageStateSnapshot(ref);
        brimvane::Uri retrieved = fetched.raw.uri;
        auto* failure = std::get_if<ScriptFailure>(&processed);
        std::string unprocessed = failure ? fetched.raw.body : std::string();
        logPage(load, std::move(fetched));

        if (failure) {
            std::string text = scriptFailureText(*failure);
            consoleLine("Error processing page[" + uriText + "]: " + text);
            return brimvane::FailedPage{errorPage("process-page.lua error: " + text, unprocessed), retrieved};
        }
        return brimvane::LoadedPage{std::get<std::string>(std::move(processed)), retrieved};
    } catch (...) {
        std::string text = brimvane::currentExceptionText();
        consoleLine("Exception while processing page[" + uriText + "]: " + text);
        return brimvane::FailedPage{errorPage("process-page.lua exception: " + text, kPageProcessingPlaceholder),
                               brimvane::mkuri("/error")};
    }
}

PageLoad pageLoadOf(const brimvane::RefType& ref, const brimvane::Uri& uri, const brimvane::OptParams& fields) {
    return PageLoad{ref, uri, fields, ref.processing().statusAction(ref), localNow(), pageStateSnapshot(ref)};
}

// The raw fetch's wait action; a failure to even start it is raised by the wait.
brimvane::Waiter<brimvane::UpstreamResult> startRawFetch(const brimvane::RefType& ref, const brimvane::Uri& uri,
                                               const brimvane::OptParams& fields) {
    try {
        brimvane::CallerWaitsForReplies waitedForAtOnce;  // by fetchAndProcess
        return ref.processing().rawPageFetcher(ref, uri, fields);
    } catch (...) {
        auto failure = std::current_exception();
        return [failure]() -> brimvane::UpstreamResult { std::rethrow_exception(failure); };
    }
}

}  // namespace

size_t finishPageLoggers(std::chrono::steady_clock::time_point deadline) {
    pageLoggers().hurry();
    return loggersInFlight().waitUntilNone(deadline);
}

brimvane::Params pageScriptParams(const brimvane::Uri& requested, const brimvane::Uri& retrieved, const brimvane::OptParams& fields) {
    brimvane::Params params;
    appendParams(params, brimvane::uriParams(requested));
    appendParams(params, brimvane::uriParams(retrieved));
    appendParams(params, fields);
    return params;
}

std::optional<brimvane::StateMaps> pageStateSnapshot(const brimvane::RefType& ref) {
    if (!brimvane::canReadState(ref)) return std::nullopt;
    return stateSnapshot(ref);  // a copy taken under the state lock
}

brimvane::Waiter<brimvane::PageOutcome> processPage(const brimvane::RefType& ref, const brimvane::Uri& uri, const brimvane::OptParams& fields) {
    PageLoad load = pageLoadOf(ref, uri, fields);
    brimvane::Waiter<brimvane::UpstreamResult> rawWait = startRawFetch(ref, uri, fields);
    auto result = brimvane::newResultCell<brimvane::PageOutcome>();
    brimvane::runPooled("page processor", [load = std::move(load), rawWait = std::move(rawWait), result]() mutable {
        result->fillFrom([&] { return fetchAndProcess(load, std::move(rawWait)); });
    });
    return [result] { return result->wait(); };
}

brimvane::PageOutcome loadPageNow(const brimvane::RefType& ref, const brimvane::Uri& uri, const brimvane::OptParams& fields) {
    PageLoad load = pageLoadOf(ref, uri, fields);
    return fetchAndProcess(load, startRawFetch(ref, uri, fields));
}

brimvane::Waiter<brimvane::UpstreamResult> rawFetchAsync(const brimvane::RefType& ref, const brimvane::Uri& uri,
                                               const brimvane::OptParams& fields) {
    logPageFetch(ref, uri, fields);
    // The reply's own wait action already gives one outcome however often it
    // runs, and raises the fetch's failure.
    return ref.processing().requestSender(ref, uri, fields, true);
}

brimvane::Waiter<brimvane::PageOutcome> processPageSync(const brimvane::RefType& ref, const brimvane::Uri& uri,
                                              const brimvane::OptParams& fields) {
    brimvane::Waiter<brimvane::UpstreamResult> reply = ref.processing().rawPageFetcher(ref, uri, fields);
    return [reply]() -> brimvane::PageOutcome {
        brimvane::UpstreamResult answer = reply();
        return brimvane::LoadedPage{answer.body, answer.uri};
    };
}

}  // namespace brimvane
