// The request context and the records it carries: where a request's log
// lines go, which functions fetch pages and the game status, which game
// session and upstream channel it belongs to, and whether its state was
// loaded. Records are values that are never changed in place; the cells
// inside them are shared by every copy and guard themselves (see
// thread_tools.h). Reading a part a context lacks is an InternalError.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/local_time.h"
#include "core/log_action.h"
#include "core/page_outcome.h"
#include "core/params.h"
#include "core/state_sets.h"
#include "core/status_reading.h"
#include "core/thread_tools.h"
#include "core/uri.h"
#include "core/waiter.h"

namespace brimvane {

class Database;           // core/database.h
class ConnectionChannel;  // the game session's pipelined channel (transport)

struct ProcessingRefStuff {
    // Starts the page road for the page; the action waits for its outcome.
    std::function<Waiter<PageOutcome>(const RefType&, const Uri&, const OptParams&)> pageFetcher;
    // The page road for a caller that waits for the outcome at once: it runs
    // on the caller's thread. Unset: pageFetcher's action is run at once.
    std::function<PageOutcome(const RefType&, const Uri&, const OptParams&)> pageLoader;
    std::function<Waiter<UpstreamResult>(const RefType&, const Uri&, const OptParams&)> rawPageFetcher;
    std::function<Waiter<UpstreamResult>(const RefType&, const Uri&, const OptParams&, bool refresh)>
        requestSender;
    std::function<std::function<StatusReadingPtr()>(const RefType&)> statusAction;
};

struct LogRefStuff {
    ActionQueuePtr logChannel;
    ActionQueuePtr httpLogChannel;
};

struct ConnectionType {
    std::optional<std::string> cookie;
    std::string userAgent;
    Uri baseUri;
    std::shared_ptr<ConnectionChannel> connectionChannel;
};

// A database action runs on the database's writer thread with its handle.
using DbAction = std::function<void(Database&)>;
using DbRunner = std::function<void(const RefType&, DbAction)>;
// Runs an action on this run's writer of the named file and waits for it;
// false when that file has no writer (nothing then runs).
using DbFileRunner = std::function<bool(const std::string& fileName, const DbAction& action)>;

struct ItemDatabase;    // loaded once from the item cache (script host)
struct CachedScript;    // a prepared script instance (script host)
using LuaCacheKey = std::pair<std::string, int>;  // script path, run level

struct SessionDataType {
    LockedCell<std::shared_ptr<StatusCell>> statusCell{std::make_shared<StatusCell>()};
    LockedCell<TimePoint> lastRequestDone{Clock::now()};
    LockedCell<std::shared_ptr<const ItemDatabase>> itemCache;
    DbRunner logDbRunner;
    DbRunner stateDbRunner;
    DbFileRunner logDbFileRunner;  // a named page-load file's writer (the logs page)
    // The state lock: guards the loaded state and orders state changes.
    std::mutex stateMutex;
    std::optional<std::pair<StateKey, StateMaps>> stateRef;  // guarded by stateMutex
    LockedCell<std::map<LuaCacheKey, std::shared_ptr<CachedScript>>> luaCache;
};
using SessionData = std::shared_ptr<SessionDataType>;

using IntervalDepth = std::shared_ptr<std::atomic<int>>;

struct OtherRefStuff {
    std::optional<ConnectionType> connection;  // unset only in the background context
    SessionData sessiondata;                   // null only in the background context
    IntervalDepth intervalDepth;
};

struct RefType {
    LogRefStuff logstuff;
    std::optional<ProcessingRefStuff> processingstuff;  // unset until the context is completed
    OtherRefStuff otherstuff;
    std::optional<bool> stateValid;  // unset only in the background context

    // Accessors; reading an unset part is a programming error (InternalError).
    const ProcessingRefStuff& processing() const;
    const ConnectionType& connection() const;
    const SessionData& sessiondata() const;
    const IntervalDepth& intervalDepth() const { return otherstuff.intervalDepth; }
    const ActionQueuePtr& logChannel() const { return logstuff.logChannel; }
    bool isStateValid() const;
};

struct ServerSessionType {
    std::shared_ptr<ConnectionChannel> connectionChannel;  // one for the session's pages and chat
    SessionData sessiondata;
};

// The page road for a caller that waits at once: pageLoader, else pageFetcher's action.
PageOutcome loadPage(const RefType& ref, const Uri& uri, const OptParams& fields);

// The session data holding the state cell (`stateMutex` + `stateRef`);
// fails with InternalError "Invalid state while trying to read" when the
// context's state was not loaded for this request.
SessionDataType& getStateRef(const RefType& ref);

bool canReadState(const RefType& ref);

}  // namespace brimvane
