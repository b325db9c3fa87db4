// The status members the report reads, taken from a stream of JSON events.
#include "reports/status_reader.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace brimvane {

namespace {

constexpr std::array<std::string_view, 8> kStatusMembers{
    "turnsthisrun", "daysthisrun", "rollover", "freedralph", "rawmuscle", "rawmysticality", "rawmoxie", "lastadv"};
constexpr std::array<std::string_view, 2> kLastadvMembers{"name", "container"};

template <size_t N>
bool wanted(const std::array<std::string_view, N>& names, const std::string& key) {
    return std::find(names.begin(), names.end(), key) != names.end();
}

// Keeps the wanted members as they come; a container in a wanted place is
// kept as an empty one of its kind (the report only asks for its kind),
// except the last adventure object, whose wanted members are kept too. A
// member given twice keeps its last value, as the JSON reader does.
class StatusEvents : public nlohmann::json_sax<brimvane::Json> {
public:
    enum class Role { Root, Status, Lastadv, Other };

    bool null() override { return value(brimvane::Json(nullptr)); }
    bool boolean(bool b) override { return value(brimvane::Json(b)); }
    bool number_integer(number_integer_t n) override { return value(brimvane::Json(n)); }
    bool number_unsigned(number_unsigned_t n) override { return value(brimvane::Json(n)); }
    bool number_float(number_float_t n, const string_t&) override { return value(brimvane::Json(n)); }
    bool string(string_t& s) override { return value(brimvane::Json(s)); }
    bool binary(binary_t&) override { return value(brimvane::Json()); }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        frames_.back().key = k;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    std::optional<brimvane::Json> result() const {
        if (!rootIsObject_ || !status_.is_object()) return std::nullopt;
        return status_;
    }

private:
    struct Frame {
        Role role;
        bool isObject;
        std::string key;
    };

    // The place of the value about to come, and where it is kept (or null).
    Role placeOfNext(brimvane::Json*& slot) {
        slot = nullptr;
        if (frames_.empty()) return Role::Root;
        const Frame& parent = frames_.back();
        if (!parent.isObject) return Role::Other;
        if (parent.role == Role::Root && parent.key == "status") {
            slot = &status_;
            return Role::Status;
        }
        if (parent.role == Role::Status && wanted(kStatusMembers, parent.key)) {
            slot = &status_[parent.key];
            return parent.key == "lastadv" ? Role::Lastadv : Role::Other;
        }
        if (parent.role == Role::Lastadv && wanted(kLastadvMembers, parent.key)) slot = &status_["lastadv"][parent.key];
        return Role::Other;
    }

    bool value(brimvane::Json v) {
        brimvane::Json* slot = nullptr;
        placeOfNext(slot);
        if (slot) *slot = std::move(v);
        return true;
    }

    bool open(bool isObject) {
        brimvane::Json* slot = nullptr;
        Role role = placeOfNext(slot);
        if (role == Role::Root) rootIsObject_ = isObject;
        if (slot) *slot = isObject ? brimvane::Json::object() : brimvane::Json::array();
        // Only objects in their place are looked into.
        bool lookInside = isObject && (role == Role::Root || ((role == Role::Status || role == Role::Lastadv) && slot));
        frames_.push_back({lookInside ? role : Role::Other, isObject, {}});
        return true;
    }

    bool close() {
        frames_.pop_back();
        return true;
    }

    std::vector<Frame> frames_;
    bool rootIsObject_ = false;
    brimvane::Json status_;  // null until a "status" member comes
};

}  // namespace

std::optional<brimvane::Json> reportStatusObject(std::string_view text) {
    StatusEvents events;
    if (!brimvane::parseJsonBytesEvents(text, events)) return std::nullopt;
    return events.result();
}

}  // namespace brimvane
