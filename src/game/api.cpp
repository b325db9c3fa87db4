// The game's JSON API, JSON over bytes, and the whole-number rule.
#include "game/api.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "core/console.h"
#include "core/failures.h"
#include "core/request_context.h"
#include "core/value_text.h"
#include "core/version.h"
#include "game/network.h"
#include "game/upstream.h"

namespace brimvane {

namespace {

// Each byte as the character of the same code, written in UTF-8.
std::string widen(std::string_view bytes) {
    // A byte of 0x80 or above becomes two: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9. The
    // result is valid UTF-8 whatever bytes come in.
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += char(c);
        } else {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The inverse of widen for valid UTF-8; characters above 255 keep their UTF-8 bytes.
std::string narrow(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        // Only the lead bytes 0xC2 and 0xC3 start characters from 0x80 to 0xFF, so 0xC3 0xA9 gives
        // (3 << 6) | 0x29 = 0xE9. Longer sequences such as 0xE2 0x80 0x93 contain neither and pass
        // through unchanged.
        if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
            out += char(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
            ++i;
        } else {
            out += char(c);
        }
    }
    return out;
}

// Deeper nesting than kMaxReadNesting is not accepted as game JSON (it would
// only exhaust the stack of the recursive walks below).
bool nestedTooDeep(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            // An escape takes the next character with it; otherwise an escaped quote would end the
            // string early and brackets inside it would be counted.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxReadNesting) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// Texts in which every byte is its own character to the JSON reader and
// every string is bytes already: no byte of 0x80 or above, no "\u" escape.
bool plainAscii(std::string_view text) {
    return text.find("\\u") == std::string_view::npos &&
           std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Passes the events of a widened text on with their strings narrowed to bytes.
class NarrowedEvents : public nlohmann::json_sax<Json> {
public:
    explicit NarrowedEvents(nlohmann::json_sax<Json>& events) : events_(events) {}

    bool null() override { return events_.null(); }
    bool boolean(bool b) override { return events_.boolean(b); }
    bool number_integer(number_integer_t n) override { return events_.number_integer(n); }
    bool number_unsigned(number_unsigned_t n) override { return events_.number_unsigned(n); }
    bool number_float(number_float_t n, const string_t& s) override { return events_.number_float(n, s); }
    bool string(string_t& s) override {
        s = narrow(s);
        return events_.string(s);
    }
    bool binary(binary_t& b) override { return events_.binary(b); }
    bool start_object(std::size_t n) override { return events_.start_object(n); }
    bool end_object() override { return events_.end_object(); }
    bool start_array(std::size_t n) override { return events_.start_array(n); }
    bool end_array() override { return events_.end_array(); }
    bool key(string_t& k) override {
        k = narrow(k);
        return events_.key(k);
    }
    bool parse_error(std::size_t at, const std::string& token, const nlohmann::detail::exception& e) override {
        return events_.parse_error(at, token, e);
    }

private:
    nlohmann::json_sax<Json>& events_;
};

template <class F>
Json mapStrings(const Json& value, F&& f) {
    if (value.is_string()) return f(value.get_ref<const std::string&>());
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(mapStrings(item, f));
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [key, item] : value.items()) out[f(key)] = mapStrings(item, f);
        return out;
    }
    return value;
}

std::optional<Json> parseObject(std::string_view text) {
    auto parsed = parseJsonBytes(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return parsed;
}

std::string apiPathPrefix(const std::string& what) {
    return "/api.php?what=" + what + "&for=brimvane+" + version + "+by+Ostrel&format=json";
}

void showApiBlock(const std::string& what, const std::string& text) {
    brimvane::consoleLine("API " + what + " returned:\n  ===\n\n" + text + "\n\n  ===\n\n");
}

// A failure is stored, not thrown, so a status without "pwd" still gives its name. A null status
// means the "status" object is missing, and then every field fails on its own use.
ApiText textField(const Json* status, const std::string& name) {
    if (status) {
        auto it = status->find(name);
        if (it != status->end() && it->is_string()) return ApiText::ok(it->get<std::string>());
    }
    return ApiText::failed("Error parsing API text " + name);
}

// The sum is formed only when it fits: with added 1, a value of 9223372036854775807 exceeds the
// maximum less 1 and becomes a failure. A JSON null counts as 0, so "ascensions":null gives 1.
ApiNumber numberField(const Json* status, const std::string& name, int64_t added = 0) {
    if (status) {
        auto it = status->find(name);
        if (it != status->end()) {
            auto n = jsonWholeNumber(*it);
            if (n && !(added > 0 && *n > std::numeric_limits<int64_t>::max() - added)) return ApiNumber::ok(*n + added);
        }
    }
    return ApiNumber::failed("Error parsing API number " + name);
}

ApiInfo infoOfObject(const Json& object) {
    const Json* status = nullptr;
    if (auto it = object.find("status"); it != object.end() && it->is_object()) status = &*it;
    ApiInfo info;
    info.name = textField(status, "name");
    info.turnsplayed = numberField(status, "turnsplayed");
    info.ascension = numberField(status, "ascensions", 1);
    info.daysthisrun = numberField(status, "daysthisrun");
    info.pwd = textField(status, "pwd");
    return info;
}

// Null means the text is not a JSON object. The pointer belongs to the reading and is valid only
// while the reading lives.
const ParsedStatus* parsedOrNull(const StatusReading& reading) {
    reading.parseOnce.run([&] {
        if (auto parsed = parseObject(reading.text)) {
            // The facts must be taken before the object is moved away on the next line; they are
            // copies, so the move does not disturb them.
            ApiInfo info = infoOfObject(*parsed);
            reading.parsed = std::make_shared<const ParsedStatus>(ParsedStatus{std::move(*parsed), std::move(info)});
        }
    });
    return reading.parsed.get();
}

const ParsedStatus& parsedOf(const StatusReading& reading) {
    const ParsedStatus* parsed = parsedOrNull(reading);
    if (!parsed) throw InternalError("Error parsing API status: not a JSON object");
    return *parsed;
}

Json statusMember(const RefType& ref, const std::string& name) {
    // This pointer keeps the reading alive while `status` and `it` refer into it; the member
    // leaves as a copy.
    StatusReadingPtr reading = getCachedStatusReading(ref);
    const Json& status = parsedOf(*reading).object;
    auto it = status.find(name);
    if (it == status.end()) throw InternalError("Error parsing API member " + name);
    return *it;
}

// Null fails here, although jsonWholeNumber reads it as 0. A number outside the 64-bit range falls
// through to the throw, while a string that is no whole number fails inside read_e with that
// function's own error.
int64_t inventoryCount(const std::string& itemKey, const Json& value) {
    if (value.is_number()) {
        if (auto n = jsonWholeNumber(value)) return *n;
    } else if (value.is_string()) {
        return read_e<int64_t>(value.get<std::string>());
    }
    throw InternalError("Error parsing API inventory count of item " + itemKey);
}

StatusReadingPtr checkedStatus(std::string text) {
    StatusReadingPtr reading = makeStatusReading(std::move(text));
    // Checking here means only the text of a JSON object can become a cell's reading.
    if (!parsedOrNull(*reading)) {
        showApiBlock("status,inventory", reading->text);
        throw ApiPageException(reading->text);
    }
    return reading;
}

// Call it only inside a catch block, since it describes the exception being handled.
void reportStatusFailure() {
    brimvane::consoleLine("status retrieval connection error: " + currentExceptionText());
}

// With the cell's lock held: the reading, taken from the pending answer when
// there is one (whoever takes it reports its failure).
StatusReadingPtr takePendingReading(StatusCell& cell) {
    if (cell.reading) return cell.reading;
    // `pending` is emptied before the answer is asked for, so a failed answer is reported once and
    // not tried again; the null result then sends takeReading to its own fetch.
    if (Waiter<std::string> pending = std::exchange(cell.pending, nullptr)) {
        try {
            cell.reading = checkedStatus(pending());
        } catch (...) {
            reportStatusFailure();
        }
    }
    return cell.reading;
}

// With the cell's lock held: as above, else a fetch of its own.
StatusReadingPtr takeReading(const RefType& ref, StatusCell& cell) {
    if (StatusReadingPtr reading = takePendingReading(cell)) return reading;
    // An exception from getStatus leaves before the assignment, so the cell stays empty and the
    // next reader tries again.
    cell.reading = getStatus(ref);
    return cell.reading;
}

// A refresh's answer is taken up as it arrives, read or not, on the thread
// that delivers it, which must not block: when a reader holds the cell, that
// reader takes it up itself.
void takeUpArrivedReading(StatusCell& cell) {
    std::unique_lock<std::mutex> lock(cell.mutex, std::try_to_lock);
    if (lock.owns_lock()) (void)takePendingReading(cell);
}

// Shared by StatusRefresh::send and the answer's callback, which may run in either order. The flag
// tells send that the callback came while the cell was held.
struct RefreshArrival {
    std::atomic<bool> arrived{false};
};

}  // namespace

std::optional<Json> parseJsonBytes(std::string_view bytes) {
    std::string text = widen(bytes);
    if (nestedTooDeep(text)) return std::nullopt;
    // With exceptions turned off, broken text gives a discarded value. The valid text null is not
    // discarded and comes back as a JSON null, distinct from nothing.
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return mapStrings(parsed, [](const std::string& s) { return narrow(s); });
}

bool parseJsonBytesEvents(std::string_view bytes, nlohmann::json_sax<Json>& events) {
    // Raw bytes will do here, since widening leaves quotes, backslashes and brackets alone. A
    // syntax error, unlike deep nesting, may be found only after events have gone out, so the
    // receiver must drop what it gathered when the result is false.
    if (nestedTooDeep(bytes)) return false;
    if (plainAscii(bytes)) return Json::sax_parse(bytes, &events);
    std::string text = widen(bytes);
    NarrowedEvents narrowed(events);
    return Json::sax_parse(text, &narrowed);
}

std::string dumpJsonBytes(const Json& value) {
    // dump throws on strings that are not valid UTF-8, hence the widening first: byte 0xFF goes in
    // as 0xC3 0xBF and is narrowed back to 0xFF.
    return narrow(mapStrings(value, [](const std::string& s) { return widen(s); }).dump());
}

std::optional<int64_t> jsonWholeNumber(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return 0;
        case Json::value_t::number_integer:
            return value.get<int64_t>();
        case Json::value_t::number_unsigned: {
            auto u = value.get<uint64_t>();
            if (u > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
            return int64_t(u);
        }
        // Integers too long for 64 bits land here too: 18446744073709551616 is read as a double
        // and fails the range check. 1234.5 gives 1234, 1235.5 gives 1236.
        case Json::value_t::number_float: {
            double d = value.get<double>();
            if (!std::isfinite(d)) return std::nullopt;
            double r = std::nearbyint(d);  // the default rounding mode: halves to even
            // 2^63 is exact as a double; every double below it converts safely.
            if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return std::nullopt;
            return int64_t(r);
        }
        case Json::value_t::string:
            return read_as<int64_t>(value.get_ref<const std::string&>());
        default:
            return std::nullopt;
    }
}

ApiInfo apiInfoFromStatus(std::string_view statusText) {
    // The temporary reading lasts until the end of this statement, so the facts must be returned
    // as a copy, not a reference.
    return apiInfoOf(*makeStatusReading(std::string(statusText)));
}

const ApiInfo& apiInfoOf(const StatusReading& reading) { return parsedOf(reading).info; }

ApiInfo getApiInfo(const RefType& ref) { return apiInfoOf(*getCachedStatusReading(ref)); }

std::function<StatusReadingPtr()> cachedApiStatus(const RefType& ref) {
    std::shared_ptr<StatusCell> cell = ref.sessiondata()->statusCell.get();
    // The lock is held through the fetch, so readers arriving together cause one request and the
    // rest find its reading. A later refresh gives the session another cell and leaves this
    // action's cell as it is.
    return [cell, ref]() -> StatusReadingPtr {
        std::lock_guard<std::mutex> lock(cell->mutex);
        return takeReading(ref, *cell);
    };
}

// The cell is locked before the session gets it, so no reader can find it empty and fetch too
// early. If send is never called, the destructor of hold_ opens the cell and readers fetch for
// themselves. A std::mutex must be unlocked by the thread that locked it, so keep the object on
// one thread.
StatusRefresh::StatusRefresh(const RefType& ref)
    : ref_(ref), cell_(std::make_shared<StatusCell>()), hold_(cell_->mutex) {
    ref.sessiondata()->statusCell.set(cell_);
}

// Call it at most once: unlocking hold_ a second time throws std::system_error.
void StatusRefresh::send() {
    auto arrival = std::make_shared<RefreshArrival>();
    std::weak_ptr<StatusCell> weakCell = cell_;  // the cell holds the request: no cycle
    auto whenAnswered = [arrival, weakCell] {
        arrival->arrived = true;
        if (auto cell = weakCell.lock()) takeUpArrivedReading(*cell);
    };
    try {
        std::string path = statusApiPath();
        cell_->pending = pathCheckedBody(pipelinedRequestThen(ref_, mkuri(path), std::nullopt, whenAnswered), path);
    } catch (...) {
        // `pending` is still empty after a failure, so the first reader makes its own fetch.
        reportStatusFailure();
    }
    // Unlock before reading the flag: takeUpArrivedReading tries the lock itself, and a callback
    // that came too early has set the flag already.
    hold_.unlock();
    // An answer that came while the cell was still held is taken up here.
    if (arrival->arrived) takeUpArrivedReading(*cell_);
}

std::string statusApiPath() { return apiPathPrefix("status,inventory"); }

std::string itemApiPath(int64_t itemId) { return apiPathPrefix("item") + "&id=" + showInt(itemId); }

StatusReadingPtr getStatus(const RefType& ref) { return checkedStatus(rawGetKeepStatus(ref, statusApiPath())); }

Json getCharStatusObj(const RefType& ref) { return statusMember(ref, "status"); }

Json getInventoryObj(const RefType& ref) { return statusMember(ref, "inventory"); }

// {"10":3,"2":"5","7":1.0} gives (10,3), (2,5), (7,1). A list with entries is an error, and one
// bad entry fails the whole call.
std::vector<std::pair<int64_t, int64_t>> getInventoryCounts(const RefType& ref) {
    Json inventory = getInventoryObj(ref);
    std::vector<std::pair<int64_t, int64_t>> counts;
    // The game writes an empty inventory as an empty list.
    if (inventory.is_array() && inventory.empty()) return counts;
    if (!inventory.is_object()) throw InternalError("Error parsing API inventory: not a JSON object");
    for (const auto& [key, value] : inventory.items())
        counts.emplace_back(read_e<int64_t>(key), inventoryCount(key, value));
    return counts;
}

Waiter<Json> requestItemInfoObj(int64_t itemId, const RefType& ref) {
    Waiter<std::string> answer = rawGetKeepStatusPair(ref, itemApiPath(itemId));
    // onceWaiter keeps the first outcome, so running the action again repeats the answer or the
    // exception without printing the block twice.
    return onceWaiter<Json>([answer] {
        std::string text = answer();
        auto parsed = parseJsonBytes(text);
        if (!parsed) {
            showApiBlock("item", text);
            throw ApiPageException(text);
        }
        return *parsed;
    });
}

}  // namespace brimvane
