// processPage with its processor (on a pooled thread) and the page logger
// (one thread for the run), loadPageNow (the processor on the caller's
// thread), and the raw fetches.
#include "server/proxy_page.h"

#include <chrono>
#include <memory>
#include <mutex>

#include "core/console.h"
#include "core/logging.h"
#include "core/pageload_log.h"
#include "core/platform.h"
#include "core/thread_tools.h"
#include "core/util.h"
#include "game/state.h"
#include "server/error_page.h"
#include "transport/transport.h"
#include "scripts/script_points.h"

namespace brimvane {

namespace {

using StatusReader = std::function<qel::StatusReadingPtr()>;

void appendParams(qel::Params& out, const qel::OptParams& more) {
    if (more) out.insert(out.end(), more->begin(), more->end());
}

// What the caller's thread takes before the request is sent.
struct PageLoad {
    qel::RefType ref;
    qel::Uri uri;
    qel::OptParams fields;
    StatusReader statusBefore;
    qel::LocalTime time;
    std::optional<qel::StateMaps> stateBefore;
};

// What the processor hands to the logger.
struct FetchedPage {
    qel::UpstreamResult raw;
    StatusReader statusAfter;
    std::optional<qel::StateMaps> stateAfter;
};

// A page at least this large is logged before it goes on to the scripts
// after process-page.lua, and they wait for its row: so the row's copies of
// the page (the raw text, the record SQLite builds) are never alive at once
// with a script's copies of it.
constexpr size_t kLargePageBytes = 1 << 20;
constexpr std::chrono::seconds kLargePageRowWait{60};

// The row's file follows the status the page came back with, however late
// its logger runs: by then a later page's status may be on its way (and a
// held later page would hold the row with it).
qel::RefType withStatusOf(const qel::RefType& ref, const StatusReader& status) {
    qel::RefType pinned = ref;
    if (pinned.processingstuff) pinned.processingstuff->statusAction = [status](const qel::RefType&) { return status; };
    return pinned;
}

// Takes the fetched page's body for the row; true when the row was queued.
bool logPageLoad(const PageLoad& load, FetchedPage& fetched, RowEnded rowEnded = nullptr) {
    try {
        qel::StatusReadingPtr before = load.statusBefore();
        qel::StatusReadingPtr after = fetched.statusAfter();
        logPageload(withStatusOf(load.ref, fetched.statusAfter), before->text, load.time, load.stateBefore, load.uri, load.fields, fetched.raw.uri,
                    std::move(fetched.raw.body), after->text, fetched.stateAfter, std::move(rowEnded));
        return true;
    } catch (const qel::ConnectionException& e) {
        consoleLine(std::string("processpage logging error: ") + e.what());
    } catch (...) {
        errorLine("page logger for " + maskedUriText(load.uri) + " ended: " + qel::currentExceptionText());
    }
    return false;
}

// The page loggers that have not queued their row yet: at an interrupt the
// run waits for them before it waits for the writers.
qel::InFlightCount& loggersInFlight() {
    static auto* loggers = new qel::InFlightCount();  // outlives the logger thread
    return *loggers;
}

struct LoggerInFlight {
    LoggerInFlight() { loggersInFlight().added(); }
    ~LoggerInFlight() { loggersInFlight().finished(); }
    LoggerInFlight(const LoggerInFlight&) = delete;
    LoggerInFlight& operator=(const LoggerInFlight&) = delete;
};

// The page logger: one thread for the run that logs the pages handed to it
// in the order they came, a batch at a time. Handing a page over wakes it
// only when it waits for a first page, and then only once the answer is out;
// pages handed over while it gathers a batch wake nobody.
class PageLoggerThread {
public:
    using Logging = std::function<void()>;

    PageLoggerThread() : queue_(std::make_shared<qel::BatchQueue<Logging>>()) {
        qel::startThread("page logger", [queue = queue_] {
            for (;;) queue->runBatch([](qel::BatchQueue<Logging>::Batch& batch) { logEach(batch); });
        });
    }

    void wake() { queue_->wakeWriter(); }  // a wake put off may not have come yet
    void hand(Logging logging) {
        if (queue_->pushQuietly(std::move(logging))) qel::afterAnswer([queue = queue_] { queue->wakeWriter(); });
    }

private:
    // Each page's copies go as soon as it is logged.
    static void logEach(qel::BatchQueue<Logging>::Batch& batch) {
        for (Logging& item : batch) {
            Logging logging = std::move(item);
            try {
                logging();
            } catch (...) {
                errorLine("page logger: " + qel::currentExceptionText());
            }
        }
    }

    std::shared_ptr<qel::BatchQueue<Logging>> queue_;
};

PageLoggerThread& pageLogger() {
    static auto* logger = new PageLoggerThread();  // kept for the run: no exit waits for its thread
    return *logger;
}

void startPageLogger(PageLoad load, FetchedPage fetched) {
    auto inFlight = std::make_shared<LoggerInFlight>();  // also ended when the page cannot be handed over
    pageLogger().hand([load = std::move(load), fetched = std::move(fetched), inFlight]() mutable {
        (void)logPageLoad(load, fetched);
        inFlight.reset();
    });
}

// Logs a large page on this thread and waits (bounded) until its row is over.
void logLargePageNow(const PageLoad& load, FetchedPage fetched) {
    auto ended = qel::newResultCell<bool>();
    if (logPageLoad(load, fetched, [ended] { ended->setValue(true); }))
        (void)ended->waitFilledFor(kLargePageRowWait);
}

void logPage(const PageLoad& load, FetchedPage fetched) {
    if (fetched.raw.body.size() >= kLargePageBytes) logLargePageNow(load, std::move(fetched));
    else startPageLogger(load, std::move(fetched));
}

// The raw fetch's wait action is dropped once it gave the page, and with it
// the fetch's own copy of the page.
qel::PageOutcome fetchAndProcess(const PageLoad& load, qel::Waiter<qel::UpstreamResult> rawWait) {
    const qel::RefType& ref = load.ref;
    std::string uriText = maskedUriText(load.uri);
    try {
        FetchedPage fetched;
        fetched.raw = logTimeInterval(ref, "fetchpage: " + uriText, [&] { return rawWait(); });
        rawWait = nullptr;
        fetched.statusAfter = ref.processing().statusAction(ref);
        qel::Params params = pageScriptParams(load.uri, fetched.raw.uri, load.fields);
        auto scripts = installedScripts();
        ScriptResult<std::string> processed = logTimeInterval(ref, "processing: " + uriText, [&] {
            return scripts->runProcessPageScript(ref, load.uri, fetched.raw.uri, fetched.raw.body, params);
        });
        fetched.stateAfter = pageStateSnapshot(ref);
        qel::Uri retrieved = fetched.raw.uri;
        auto* failure = std::get_if<ScriptFailure>(&processed);
        std::string unprocessed = failure ? fetched.raw.body : std::string();
        logPage(load, std::move(fetched));

        if (failure) {
            std::string text = failure->message + "\n" + failure->traceback;
            consoleLine("Error processing page[" + uriText + "]: " + text);
            return qel::FailedPage{errorPage("process-page.lua error: " + text, unprocessed), retrieved};
        }
        return qel::LoadedPage{std::get<std::string>(std::move(processed)), retrieved};
    } catch (...) {
        std::string text = qel::currentExceptionText();
        consoleLine("Exception while processing page[" + uriText + "]: " + text);
        return qel::FailedPage{errorPage("process-page.lua exception: " + text, kPageProcessingPlaceholder),
                               qel::mkuri("/error")};
    }
}

PageLoad pageLoadOf(const qel::RefType& ref, const qel::Uri& uri, const qel::OptParams& fields) {
    return PageLoad{ref, uri, fields, ref.processing().statusAction(ref), localNow(), pageStateSnapshot(ref)};
}

// The raw fetch's wait action; a failure to even start it is raised by the wait.
qel::Waiter<qel::UpstreamResult> startRawFetch(const qel::RefType& ref, const qel::Uri& uri,
                                               const qel::OptParams& fields) {
    try {
        qel::CallerWaitsForReplies waitedForAtOnce;  // by fetchAndProcess
        return ref.processing().rawPageFetcher(ref, uri, fields);
    } catch (...) {
        auto failure = std::current_exception();
        return [failure]() -> qel::UpstreamResult { std::rethrow_exception(failure); };
    }
}

}  // namespace

size_t finishPageLoggers(std::chrono::steady_clock::time_point deadline) {
    if (loggersInFlight().waitUntilNone(std::chrono::steady_clock::now())) pageLogger().wake();
    return loggersInFlight().waitUntilNone(deadline);
}

qel::Params pageScriptParams(const qel::Uri& requested, const qel::Uri& retrieved, const qel::OptParams& fields) {
    qel::Params params;
    appendParams(params, qel::uriParams(requested));
    appendParams(params, qel::uriParams(retrieved));
    appendParams(params, fields);
    return params;
}

std::optional<qel::StateMaps> pageStateSnapshot(const qel::RefType& ref) {
    if (!qel::canReadState(ref)) return std::nullopt;
    return stateSnapshot(ref);  // a copy taken under the state lock
}

qel::Waiter<qel::PageOutcome> processPage(const qel::RefType& ref, const qel::Uri& uri, const qel::OptParams& fields) {
    PageLoad load = pageLoadOf(ref, uri, fields);
    qel::Waiter<qel::UpstreamResult> rawWait = startRawFetch(ref, uri, fields);
    auto result = qel::newResultCell<qel::PageOutcome>();
    qel::runPooled("page processor", [load = std::move(load), rawWait = std::move(rawWait), result]() mutable {
        result->fillFrom([&] { return fetchAndProcess(load, std::move(rawWait)); });
    });
    return [result] { return result->wait(); };
}

qel::PageOutcome loadPageNow(const qel::RefType& ref, const qel::Uri& uri, const qel::OptParams& fields) {
    PageLoad load = pageLoadOf(ref, uri, fields);
    return fetchAndProcess(load, startRawFetch(ref, uri, fields));
}

qel::Waiter<qel::UpstreamResult> rawFetchAsync(const qel::RefType& ref, const qel::Uri& uri,
                                               const qel::OptParams& fields) {
    logPageFetch(ref, uri, fields);
    // The reply's own wait action already gives one outcome however often it
    // runs, and raises the fetch's failure.
    return ref.processing().requestSender(ref, uri, fields, true);
}

qel::Waiter<qel::PageOutcome> processPageSync(const qel::RefType& ref, const qel::Uri& uri,
                                              const qel::OptParams& fields) {
    qel::Waiter<qel::UpstreamResult> reply = ref.processing().rawPageFetcher(ref, uri, fields);
    return [reply]() -> qel::PageOutcome {
        qel::UpstreamResult answer = reply();
        return qel::LoadedPage{answer.body, answer.uri};
    };
}

}  // namespace brimvane
