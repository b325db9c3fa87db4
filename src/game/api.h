// The game's JSON API (status, the facts in ApiInfo, inventory, items), the
// byte-safe JSON reader and writer, and the whole-number rule of game JSON.
// Runs on the caller's thread. Fetch failures (ConnectionException) pass
// through; an answer that is not JSON is ApiPageException; a bad or missing
// member is an InternalError raised where it is used.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/failures.h"
#include "core/request_context.h"

namespace brimvane {

using Json = nlohmann::ordered_json;

// ---- JSON over bytes ---------------------------------------------------------

// Reads JSON from bytes: every byte counts as the character of the same code,
// so text that is not valid UTF-8 never fails. Strings and member names of the
// result hold bytes again (a "\u" escape above 255 becomes its UTF-8 bytes).
// Nothing when the text is not one JSON value or nests arrays and objects
// deeper than kMaxReadNesting.
std::optional<Json> parseJsonBytes(std::string_view bytes);
// Reads JSON from bytes as parseJsonBytes does, handing its events to
// `events` rather than building a tree; strings and member names arrive as
// bytes. False when the text is not one JSON value or nests too deep, or when
// `events` stops the reading.
bool parseJsonBytesEvents(std::string_view bytes, nlohmann::json_sax<Json>& events);
// Writes JSON whose strings hold bytes; the inverse of parseJsonBytes.
std::string dumpJsonBytes(const Json& value);

// The whole-number rule of game JSON: a number gives its nearest whole number
// (halves to the even neighbour), a string holding a decimal whole number that
// number, null 0. Nothing for any other kind, a non-finite number or one
// outside the 64-bit range.
std::optional<int64_t> jsonWholeNumber(const Json& value);

// ---- status facts ------------------------------------------------------------

// A status fact read on first use: holds the value or the failure message,
// and raises InternalError(message) when a missing or bad value is used. It
// converts to `const T&`, so it passes wherever a T is taken; use value() for
// member calls (info.name.value().size()).
template <class T>
class ApiField {
public:
    ApiField() : state_(Failure{"Error parsing API field"}) {}
    static ApiField ok(T v) { return ApiField(std::move(v)); }
    static ApiField failed(std::string message) { return ApiField(Failure{std::move(message)}); }

    const T& value() const {
        if (auto* v = std::get_if<T>(&state_)) return *v;
        throw InternalError(std::get<Failure>(state_).message);
    }
    operator const T&() const { return value(); }
    bool usable() const { return std::holds_alternative<T>(state_); }

private:
    struct Failure {
        std::string message;
    };
    explicit ApiField(T v) : state_(std::move(v)) {}
    explicit ApiField(Failure f) : state_(std::move(f)) {}
    std::variant<T, Failure> state_;
};

using ApiText = ApiField<std::string>;
using ApiNumber = ApiField<int64_t>;

// Text facts compare and join like texts.
inline bool operator==(const ApiText& a, std::string_view b) { return a.value() == b; }
inline bool operator==(const ApiText& a, const ApiText& b) { return a.value() == b.value(); }
inline std::string operator+(const std::string& a, const ApiText& b) { return a + b.value(); }
inline std::string operator+(const char* a, const ApiText& b) { return a + b.value(); }
inline std::string operator+(const ApiText& a, const std::string& b) { return a.value() + b; }
inline std::string operator+(const ApiText& a, const char* b) { return a.value() + b; }
template <class T>
std::ostream& operator<<(std::ostream& out, const ApiField<T>& f) {
    return out << f.value();
}

struct ApiInfo {
    ApiText name;          // "name"
    ApiNumber turnsplayed;  // "turnsplayed"
    ApiNumber ascension;    // "ascensions" + 1
    ApiNumber daysthisrun;  // "daysthisrun"
    ApiText pwd;           // "pwd"
};

// The ApiInfo of a status text (fails with InternalError when the text is not
// a JSON object). getApiInfo reads the session's cached status.
ApiInfo apiInfoFromStatus(std::string_view statusText);
ApiInfo getApiInfo(const RefType& ref);

// ---- the status as read once ----------------------------------------------------

// A status reading's JSON object and the facts of its "status", read once.
struct ParsedStatus {
    Json object;
    ApiInfo info;
};
// The ApiInfo of a reading (fails with InternalError when it is not a JSON object).
const ApiInfo& apiInfoOf(const StatusReading& reading);

// The status action of the page road: bound to the session's status cell as
// it is when called. The reading is taken under the cell's lock: the cell's
// own reading, else its pending answer (asked for when the cell was made; a
// failure of it gives "status retrieval connection error: " and a fetch of its
// own), else a fetch with getStatus. A failed fetch stores nothing.
std::function<StatusReadingPtr()> cachedApiStatus(const RefType& ref);

// A new status cell for the session whose status request is sent by the
// caller (right after the request that changes the status); the thread that
// delivers its answer takes it up, unless a reader holds the cell and does.
// Readers of the cell wait until the request is sent. A failure to send gives
// "status retrieval connection error: " and leaves the cell to fetch for itself.
class StatusRefresh {
public:
    explicit StatusRefresh(const RefType& ref);
    // Sends the status request; call after the request that changes the status.
    void send();

private:
    RefType ref_;
    std::shared_ptr<StatusCell> cell_;
    std::unique_lock<std::mutex> hold_;
};

// ---- fetches and the cached status ------------------------------------------------

// "/api.php?what=status,inventory&for=brimvane+<version>+by+Ostrel&format=json"
std::string statusApiPath();
// "/api.php?what=item&for=brimvane+<version>+by+Ostrel&format=json&id=<id>"
std::string itemApiPath(int64_t itemId);

// Fetches the status answer (leaving the status cache alone) and reads its
// text unchanged; not a JSON object: console block, then ApiPageException.
StatusReadingPtr getStatus(const RefType& ref);

// Members "status" and "inventory" of the cached status.
Json getCharStatusObj(const RefType& ref);
Json getInventoryObj(const RefType& ref);
// (item id, count) in the member order of "inventory".
std::vector<std::pair<int64_t, int64_t>> getInventoryCounts(const RefType& ref);

// Sends the item question at once; the action waits for the answer and gives
// it as JSON (not JSON: console block, then ApiPageException).
Waiter<Json> requestItemInfoObj(int64_t itemId, const RefType& ref);

}  // namespace brimvane
