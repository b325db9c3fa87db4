// The request context and the records it carries: where a request's log
// lines go, which functions fetch pages and the game status, which game
// session and upstream channel it belongs to, and whether its state was
// loaded. Also the page-load row, the state sets, and the system's own
// failure kinds (InternalError, ConnectionException and its four cases).
// Records are values that are never changed in place; the cells inside them
// are shared by every copy and guard themselves (see thread_tools.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/log_action.h"
#include "core/thread_tools.h"
#include "core/uri.h"
#include "core/value_text.h"

namespace brimvane {

class Database;           // core/database.h
class ConnectionChannel;  // the game session's pipelined channel (transport)

// ---- failures -------------------------------------------------------------

// Data and programming errors. what() is "InternalError " + the quoted message.
class InternalError : public std::runtime_error {
public:
    explicit InternalError(const std::string& message);
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// Failures of the game server, in four cases.
class ConnectionException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class UrlMismatchException : public ConnectionException {
public:
    UrlMismatchException(const std::string& requested, const Uri& received);
};

class NotLoggedInException : public ConnectionException {
public:
    NotLoggedInException();
};

class ApiPageException : public ConnectionException {
public:
    explicit ApiPageException(const std::string& pageText);
};

class HttpRequestException : public ConnectionException {
public:
    HttpRequestException(const Uri& uri, const std::string& failureText);
};

// ---- small shared values ---------------------------------------------------

using Params = std::vector<std::pair<std::string, std::string>>;  // name/value pairs in order
using OptParams = std::optional<Params>;
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// Local date and time with the zone, as taken for a page-load row.
struct LocalTime {
    int64_t utcSeconds = 0;  // the moment, in seconds since the epoch
    int64_t picos = 0;       // fraction of the second
    int64_t offsetSeconds = 0;  // local time minus UTC
    std::string zoneName;       // "" when the platform reports none
};

// The four state sets of a game session: name -> value, names compared byte
// by byte.
using StateSet = std::map<std::string, std::string>;
struct StateMaps {
    StateSet session;
    StateSet character;
    StateSet ascension;
    StateSet day;

    friend bool operator==(const StateMaps&, const StateMaps&) = default;
};

// Which state a session's state cell holds.
struct StateKey {
    std::string characterName;
    int64_t ascension = 0;
    int64_t daysThisRun = 0;
    std::optional<std::string> sessid;

    friend bool operator==(const StateKey&, const StateKey&) = default;
};

// The result of a page fetched through the page road.
struct LoadedPage {
    std::string page;
    Uri uri;
};
struct FailedPage {
    std::string page;
    Uri uri;
};
using PageOutcome = std::variant<LoadedPage, FailedPage>;
const std::string& pageText(const PageOutcome& outcome);
std::string takePageText(PageOutcome&& outcome);
const Uri& pageUri(const PageOutcome& outcome);

// An upstream answer as the game session sees it: body bytes, the final
// absolute URI after redirects, and the header pairs.
struct UpstreamResult {
    std::string body;
    Uri uri;
    HeaderPairs headers;
};

// ---- the request context ----------------------------------------------------

struct RefType;

template <class T>
using Waiter = std::function<T()>;  // may be run any number of times

// One reading of the game status: its text, and the JSON the game layer reads
// from it on first use, once (null when the text is not a JSON object).
struct ParsedStatus;
struct StatusReading {
    explicit StatusReading(std::string statusText) : text(std::move(statusText)) {}
    const std::string text;
    mutable OnceGate parseOnce;
    mutable std::shared_ptr<const ParsedStatus> parsed;  // set under parseOnce
};
using StatusReadingPtr = std::shared_ptr<const StatusReading>;
inline StatusReadingPtr makeStatusReading(std::string text) {
    return std::make_shared<const StatusReading>(std::move(text));
}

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

// The cached game status of a session; `mutex` is held while the reading is
// taken (across a fetch or the wait for `pending`): one fetch per cell.
struct StatusCell {
    std::mutex mutex;
    StatusReadingPtr reading;
    Waiter<std::string> pending;  // the status answer asked for when the cell was made
};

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

// One page-load row, in the column order of the pageloads table.
struct LogItem {
    LocalTime time;
    std::string statusbefore;
    std::string statusafter;
    std::optional<StateMaps> statebefore;
    std::optional<StateMaps> stateafter;
    std::string sessionid;
    Uri requestedurl;
    OptParams parameters;
    Uri retrievedurl;
    std::string pagetext;
};

// The game status: runs the context's status action and the action it yields.
StatusReadingPtr getCachedStatusReading(const RefType& ref);
std::string getCachedStatus(const RefType& ref);
void prefetchStatus(const RefType& ref);
// The context with its game status fixed to one reading, so that what names a
// file from the status (the database runners) uses that very reading.
RefType withStatusReading(const RefType& ref, const StatusReadingPtr& status);

// The page road for a caller that waits at once: pageLoader, else pageFetcher's action.
PageOutcome loadPage(const RefType& ref, const Uri& uri, const OptParams& fields);

// The session data holding the state cell (`stateMutex` + `stateRef`);
// fails with InternalError "Invalid state while trying to read" when the
// context's state was not loaded for this request.
SessionDataType& getStateRef(const RefType& ref);

}  // namespace brimvane
