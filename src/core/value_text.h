// The value text form: the one printed form of values that the program
// stores in files and columns and shows on the console (whole numbers, texts,
// pairs, lists, optional values, name/value maps, UTC times), and its reader.
// Printing never fails. Reading reports failure through an empty optional
// (`read_as`) or a UserError (`read_e`); it never throws anything else. A
// text that reads gives a value whose printed form reads back to it (a time
// that would fall past year 999999999 does not read).
// Pure functions: safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimvane {

// A point in UTC held exactly: whole seconds since 1970-01-01 00:00:00 UTC and
// the fraction of the second in picoseconds (0 <= picos < 10^12).
struct UtcTime {
    int64_t seconds = 0;
    int64_t picos = 0;

    friend bool operator==(const UtcTime&, const UtcTime&) = default;
    friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

// A failure that the system reports as "user error (" + message + ")".
class UserError : public std::runtime_error {
public:
    explicit UserError(const std::string& message)
        : std::runtime_error("user error (" + message + ")"), message_(message) {}
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// ---- printing -------------------------------------------------------------

// A text as a double-quoted literal with the escapes of the value text form.
std::string showText(std::string_view text);
std::string showInt(int64_t n);
// "YYYY-MM-DD HH:MM:SS[.fraction] UTC"
std::string showUtcTime(const UtcTime& t);
// The same text, appended to `out`.
void appendUtcTime(std::string& out, const UtcTime& t);

namespace value_text_detail {
// Precedence as in the form's rules: 0 at top level, 11 as the argument of
// "Just " (where negative numbers, nested optionals and maps get parentheses).
inline std::string paren(bool needed, std::string s) { return needed ? "(" + s + ")" : s; }

inline std::string show(int64_t n, int prec) { return paren(prec > 6 && n < 0, showInt(n)); }
inline std::string show(int n, int prec) { return show(int64_t{n}, prec); }
inline std::string show(const std::string& s, int) { return showText(s); }
inline std::string show(const UtcTime& t, int) { return showUtcTime(t); }
template <class A, class B>
std::string show(const std::pair<A, B>& p, int);
template <class T>
std::string show(const std::vector<T>& items, int);
template <class T>
std::string show(const std::optional<T>& v, int prec);
template <class V>
std::string show(const std::map<std::string, V>& m, int prec);

template <class A, class B>
std::string show(const std::pair<A, B>& p, int) {
    return "(" + show(p.first, 0) + "," + show(p.second, 0) + ")";
}
template <class T>
std::string show(const std::vector<T>& items, int) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ",";
        out += show(items[i], 0);
    }
    return out + "]";
}
template <class T>
std::string show(const std::optional<T>& v, int prec) {
    if (!v) return "Nothing";
    return paren(prec > 10, "Just " + show(*v, 11));
}
template <class V>
std::string show(const std::map<std::string, V>& m, int prec) {
    // std::map<std::string, ...> already orders names byte by byte, prefix first.
    std::vector<std::pair<std::string, V>> pairs(m.begin(), m.end());
    return paren(prec > 10, "fromList " + show(pairs, 0));
}
}  // namespace value_text_detail

// The printed value text form of any supported value.
template <class T>
std::string showValue(const T& value) {
    return value_text_detail::show(value, 0);
}

// ---- reading --------------------------------------------------------------

// The deepest nesting that a recursive reader of outside text accepts (the
// value text reader's parentheses, JSON): deeper text is a read failure, not
// a stack overflow.
inline constexpr int kMaxReadNesting = 256;

// A cursor over the text being read. Every read skips blank space first.
class ValueReader {
public:
    explicit ValueReader(std::string_view text) : text_(text) {}

    bool readInt(int64_t& out);
    bool readText(std::string& out);
    bool readUtcTime(UtcTime& out);
    // Consumes `word` (after blank space) when it is next; identifiers must
    // not run on into a further letter or digit.
    bool expect(std::string_view word);
    bool expectWord(std::string_view word);
    bool peekChar(char c);
    bool atEnd() const { return pos_ == text_.size(); }
    size_t position() const { return pos_; }
    void rewind(size_t pos) { pos_ = pos; }
    void skipSpace();
    // One more level of parentheses; false (and no level taken) beyond
    // kMaxReadNesting. Each successful enter is paired with a leave.
    bool enterNesting();
    void leaveNesting() { --depth_; }

private:
    bool readEscape(std::string& out);
    std::string_view text_;
    size_t pos_ = 0;
    int depth_ = 0;
};

namespace value_text_detail {
bool read(ValueReader& r, int64_t& out);
bool read(ValueReader& r, int& out);
bool read(ValueReader& r, std::string& out);
bool read(ValueReader& r, UtcTime& out);
template <class A, class B>
bool read(ValueReader& r, std::pair<A, B>& out);
template <class T>
bool read(ValueReader& r, std::vector<T>& out);
template <class T>
bool read(ValueReader& r, std::optional<T>& out);
template <class V>
bool read(ValueReader& r, std::map<std::string, V>& out);

// Any value may stand inside redundant parentheses, up to kMaxReadNesting deep.
template <class T, class F>
bool readMaybeParenthesized(ValueReader& r, T& out, F&& bare) {
    size_t start = r.position();
    if (bare(r, out)) return true;
    r.rewind(start);
    if (!r.expect("(")) return false;
    if (!r.enterNesting()) {
        r.rewind(start);
        return false;
    }
    bool inner = readMaybeParenthesized(r, out, bare);
    r.leaveNesting();
    if (!inner || !r.expect(")")) {
        r.rewind(start);
        return false;
    }
    return true;
}

template <class A, class B>
bool read(ValueReader& r, std::pair<A, B>& out) {
    size_t start = r.position();
    if (r.expect("(") && read(r, out.first) && r.expect(",") && read(r, out.second) && r.expect(")"))
        return true;
    r.rewind(start);
    return false;
}
template <class T>
bool read(ValueReader& r, std::vector<T>& out) {
    size_t start = r.position();
    out.clear();
    if (!r.expect("[")) return false;
    if (r.expect("]")) return true;
    do {
        T item{};
        if (!read(r, item)) {
            r.rewind(start);
            return false;
        }
        out.push_back(std::move(item));
    } while (r.expect(","));
    if (!r.expect("]")) {
        r.rewind(start);
        return false;
    }
    return true;
}
template <class T>
bool read(ValueReader& r, std::optional<T>& out) {
    return readMaybeParenthesized(r, out, [](ValueReader& rr, std::optional<T>& o) {
        size_t start = rr.position();
        if (rr.expectWord("Nothing")) {
            o.reset();
            return true;
        }
        if (rr.expectWord("Just")) {
            T v{};
            if (read(rr, v)) {
                o = std::move(v);
                return true;
            }
        }
        rr.rewind(start);
        return false;
    });
}
template <class V>
bool read(ValueReader& r, std::map<std::string, V>& out) {
    return readMaybeParenthesized(r, out, [](ValueReader& rr, std::map<std::string, V>& m) {
        size_t start = rr.position();
        std::vector<std::pair<std::string, V>> pairs;
        if (!rr.expectWord("fromList") || !read(rr, pairs)) {
            rr.rewind(start);
            return false;
        }
        m.clear();
        for (auto& [k, v] : pairs) m[k] = std::move(v);  // a later duplicate wins
        return true;
    });
}
}  // namespace value_text_detail

// The value when the whole text reads as exactly one value (leading blank
// space allowed, nothing after it), else nothing.
template <class T>
std::optional<T> read_as(std::string_view text) {
    ValueReader r(text);
    T value{};
    if (!value_text_detail::read(r, value) || !r.atEnd()) return std::nullopt;
    return value;
}

// Names of the wanted types in read_e's message.
template <class T> struct ValueTypeName;
template <> struct ValueTypeName<int64_t> { static std::string name() { return "Integer"; } };
template <> struct ValueTypeName<int> { static std::string name() { return "Int"; } };
template <> struct ValueTypeName<std::string> { static std::string name() { return "String"; } };
template <> struct ValueTypeName<UtcTime> { static std::string name() { return "UTCTime"; } };
template <class A, class B> struct ValueTypeName<std::pair<A, B>> {
    static std::string name() { return "(" + ValueTypeName<A>::name() + "," + ValueTypeName<B>::name() + ")"; }
};
template <class T> struct ValueTypeName<std::vector<T>> {
    static std::string name() { return "[" + ValueTypeName<T>::name() + "]"; }
};
template <class T> struct ValueTypeName<std::optional<T>> {
    static std::string name() { return "Maybe " + ValueTypeName<T>::name(); }
};
template <class V> struct ValueTypeName<std::map<std::string, V>> {
    static std::string name() { return "Map String " + ValueTypeName<V>::name(); }
};

// Like read_as, but a text that does not read raises UserError
// "read_e error: for type <name>: <quoted input>".
template <class T>
T read_e(std::string_view text) {
    if (auto v = read_as<T>(text)) return std::move(*v);
    throw UserError("read_e error: for type " + ValueTypeName<T>::name() + ": " + showText(text));
}

// Calendar conversion helpers shared by the time printers.
struct CivilTime {
    int64_t year;
    int month, day, hour, minute, second;
};
CivilTime civilFromSeconds(int64_t secondsSinceEpoch);
int64_t secondsFromCivil(const CivilTime& c);
// The fraction of a second as "." and up to twelve digits without trailing
// zeros, or "" when the fraction is zero.
std::string showFraction(int64_t picos);

}  // namespace brimvane
