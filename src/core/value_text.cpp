// Printer and reader of the value text form.
#include "core/value_text.h"

#include <array>
#include <limits>

#include "core/ascii.h"

namespace brimvane {

namespace {

// ASCII names of the control characters 0..31, as written after a backslash.
constexpr std::array<const char*, 32> kControlNames = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
    "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

// The largest year that a printed time shows and the reader takes back.
constexpr int64_t kMaxPrintedYear = 999999999;

// Takes an unsigned char because A0, the Latin-1 no-break space, would be negative in a signed one
// and never match.
bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xA0; }
// Characters that would continue a word or number. The reader uses this to refuse a token that
// ends in the middle of a longer one, such as "12x".
bool isIdentChar(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '\'';
}

// The escape written for one byte, without the leading backslash; empty when
// the byte stands for itself.
std::string escapeFor(unsigned char c) {
    // The short escapes have to come before the name table: byte 10 is written as "n", although
    // the table also has "LF" for it. The reader accepts both.
    switch (c) {
    case '"': return "\"";
    case '\\': return "\\";
    case '\n': return "n";
    case '\t': return "t";
    case '\r': return "r";
    case '\a': return "a";
    case '\b': return "b";
    case '\f': return "f";
    case '\v': return "v";
    case 127: return "DEL";
    default: break;
    }
    if (c < 32) return kControlNames[c];
    if (c >= 128) return std::to_string(c);
    return "";
}

}  // namespace

// Prints the text in quotes so that readText gives back the same bytes. Byte 200 followed by "1"
// becomes \200\&1; without the separator the reader would see the code 2001 and refuse it. The
// last byte needs no separator, since the closing quote ends its code.
std::string showText(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        std::string esc = escapeFor(c);
        if (esc.empty()) {
            out += static_cast<char>(c);
            continue;
        }
        out += '\\';
        out += esc;
        bool hasNext = i + 1 < text.size();
        // "\&" keeps a following digit from joining a decimal code, and an H
        // from turning \SO into \SOH.
        if (hasNext && ((c >= 128 && isDigit(text[i + 1])) || (c == 14 && text[i + 1] == 'H')))
            out += "\\&";
    }
    return out + "\"";
}

std::string showInt(int64_t n) { return std::to_string(n); }

CivilTime civilFromSeconds(int64_t s) {
    int64_t days = s / 86400;
    int64_t rem = s % 86400;
    // Division truncates toward zero, so times before 1970 need a step down: for -1 the remainder
    // becomes 86399 and the day -1, which is 1969-12-31 23:59:59.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Days since 1970-01-01 to a proleptic Gregorian date (era arithmetic).
    int64_t z = days + 719468;
    // An era is 400 years or 146097 days, counted from 1 March of year 0 so that a leap day falls
    // at the end of its year. Day 0 gives z 719468, era 4, doe 135080, yoe 369 and doy 306.
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and (153 * mp + 2) / 5 is the number of days before month mp.
    // With doy 306, mp is 10 and d is 1, thus 1 January.
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so they add one: 369 + 4 * 400 +
    // 1 = 1970.
    int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    return CivilTime{y, int(m), int(d), int(rem / 3600), int(rem % 3600 / 60), int(rem % 60)};
}

// The inverse of civilFromSeconds. The month must be 1 to 12, but a day or second beyond its range
// carries over: 31 February 2023 comes out as 3 March.
int64_t secondsFromCivil(const CivilTime& c) {
    int64_t y = c.year - (c.month <= 2 ? 1 : 0);
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t mp = c.month > 2 ? c.month - 3 : c.month + 9;
    int64_t doy = (153 * mp + 2) / 5 + c.day - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int64_t days = era * 146097 + doe - 719468;
    return days * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

namespace {
// printf's "%0<width>lld" into `at`: a minus sign for negatives, then the
// digits, zero-padded so that sign and digits fill at least `width`.
char* putZeroPadded(char* at, int64_t n, int width) {
    // Enough for any 64-bit value: the largest magnitude here, 2^63, has 19 digits.
    char digits[20];
    int count = 0;
    // Negates in unsigned arithmetic, because the smallest int64_t has no positive counterpart.
    uint64_t rest = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    do {
        digits[count++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (n < 0) {
        *at++ = '-';
        // The sign uses up one place of the width: -5 at width 4 gives "-005".
        --width;
    }
    for (int i = count; i < width; ++i) *at++ = '0';
    while (count > 0) *at++ = digits[--count];
    return at;
}

// "." and the digits of the fraction, trailing zeros dropped; nothing when zero.
char* putFraction(char* at, int64_t picos) {
    if (picos <= 0) return at;
    *at++ = '.';
    // Twelve places, one for each digit of a picosecond count below 10^12: 500000000000 gives ".5"
    // once the zeros are dropped. A positive count has a nonzero digit, so the point never stands
    // alone.
    char* end = putZeroPadded(at, picos, 12);
    while (end > at && end[-1] == '0') --end;
    return end;
}
}  // namespace

std::string showFraction(int64_t picos) {
    char buf[32];
    return std::string(buf, putFraction(buf, picos));
}

// Appends to what `out` already holds. The year has at least four digits and the fraction appears
// only when it is not zero, as in "1970-01-01 00:00:00 UTC".
void appendUtcTime(std::string& out, const UtcTime& t) {
    CivilTime c = civilFromSeconds(t.seconds);
    char buf[96];
    char* at = putZeroPadded(buf, c.year, 4);
    auto putField = [&at](char separator, int field) {
        *at++ = separator;
        at = putZeroPadded(at, field, 2);
    };
    putField('-', c.month);
    putField('-', c.day);
    putField(' ', c.hour);
    putField(':', c.minute);
    putField(':', c.second);
    at = putFraction(at, t.picos);
    out.append(buf, at).append(" UTC");
}

std::string showUtcTime(const UtcTime& t) {
    std::string out;
    appendUtcTime(out, t);
    return out;
}

// ---- reader ---------------------------------------------------------------

void ValueReader::skipSpace() {
    while (pos_ < text_.size() && isSpace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
}

bool ValueReader::enterNesting() {
    // A refusal leaves depth_ as it was, so only a true result has a level to give back.
    if (depth_ >= kMaxReadNesting) return false;
    ++depth_;
    return true;
}

// The blank space stays skipped whatever the answer; the character itself is not consumed.
bool ValueReader::peekChar(char c) {
    skipSpace();
    return pos_ < text_.size() && text_[pos_] == c;
}

// Compares a prefix only, so "12" would also be accepted at the start of "123"; expectWord adds
// the check of what follows. On a mismatch only the blank space has been consumed.
bool ValueReader::expect(std::string_view word) {
    skipSpace();
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
}

bool ValueReader::expectWord(std::string_view word) {
    // Remembered before the blank space, so that a word that turns out to be longer is given back
    // together with the space before it.
    size_t start = pos_;
    if (!expect(word)) return false;
    if (pos_ < text_.size() && isIdentChar(text_[pos_])) {
        pos_ = start;
        return false;
    }
    return true;
}

// On failure `out` is untouched and the position is back at the first character of the number,
// behind any blank space.
bool ValueReader::readInt(int64_t& out) {
    skipSpace();
    size_t start = pos_;
    bool negative = pos_ < text_.size() && text_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= text_.size() || !isDigit(text_[pos_])) {
        pos_ = start;
        return false;
    }
    // Accumulate as a negative number so that the smallest value fits.
    int64_t value = 0;
    while (pos_ < text_.size() && isDigit(text_[pos_])) {
        int digit = text_[pos_] - '0';
        // Tests before multiplying, so the value never overflows. At -922337203685477580 a further
        // digit 8 still fits and gives the smallest value, while a 9 is refused.
        if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) {
            pos_ = start;
            return false;
        }
        value = value * 10 - digit;
        ++pos_;
    }
    if (pos_ < text_.size() && isIdentChar(text_[pos_])) {  // "12x" is not a number
        pos_ = start;
        return false;
    }
    if (!negative) {
        // 9223372036854775808 is valid only with a minus sign; negating it would overflow.
        if (value == std::numeric_limits<int64_t>::min()) {
            pos_ = start;
            return false;
        }
        value = -value;
    }
    out = value;
    return true;
}

// Appends the decoded byte to `out` and moves past the escape. On failure the position may have
// moved, which is why readText rewinds to its own start.
bool ValueReader::readEscape(std::string& out) {
    // Called after a backslash inside a text literal.
    if (pos_ >= text_.size()) return false;
    char c = text_[pos_];
    auto numeric = [&](int base) -> bool {
        int64_t code = 0;
        size_t digits = 0;
        while (pos_ < text_.size()) {
            char d = text_[pos_];
            int v = isDigit(d) ? d - '0'
                    : (d >= 'a' && d <= 'f') ? d - 'a' + 10
                    : (d >= 'A' && d <= 'F') ? d - 'A' + 10
                                             : 99;
            // The code ends at the first character that is no digit of the base; 99 exceeds the
            // bases used here, so it stops them all.
            if (v >= base) break;
            code = code * base + v;
            // Refusing inside the loop also keeps the code small, however many digits follow.
            if (code > 255) return false;  // texts hold bytes only
            ++pos_;
            ++digits;
        }
        if (digits == 0) return false;
        out += static_cast<char>(code);
        return true;
    };
    switch (c) {
    case 'a': out += '\a'; ++pos_; return true;
    case 'b': out += '\b'; ++pos_; return true;
    case 'f': out += '\f'; ++pos_; return true;
    case 'n': out += '\n'; ++pos_; return true;
    case 'r': out += '\r'; ++pos_; return true;
    case 't': out += '\t'; ++pos_; return true;
    case 'v': out += '\v'; ++pos_; return true;
    case '\\': out += '\\'; ++pos_; return true;
    case '"': out += '"'; ++pos_; return true;
    case '\'': out += '\''; ++pos_; return true;
    // Stands for no byte at all; it only separates a code or name from the character behind it.
    case '&': ++pos_; return true;
    case 'x': ++pos_; return numeric(16);
    case 'o': ++pos_; return numeric(8);
    case '^':
        // "@" to "_" map to 0 to 31, so \^A is byte 1 and \^[ is byte 27.
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] >= '@' && text_[pos_ + 1] <= '_') {
            out += static_cast<char>(text_[pos_ + 1] - '@');
            pos_ += 2;
            return true;
        }
        return false;
    default: break;
    }
    if (isDigit(c)) return numeric(10);
    if (isSpace(static_cast<unsigned char>(c))) {  // a gap: backslash, blank space, backslash
        while (pos_ < text_.size() && isSpace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        if (pos_ >= text_.size() || text_[pos_] != '\\') return false;
        ++pos_;
        return true;
    }
    // Control character names; the longest name wins (SOH over SO).
    size_t bestLen = 0;
    int bestCode = -1;
    auto consider = [&](std::string_view name, int code) {
        if (name.size() > bestLen && text_.substr(pos_, name.size()) == name) {
            bestLen = name.size();
            bestCode = code;
        }
    };
    for (int i = 0; i < 32; ++i) consider(kControlNames[i], i);
    // The printer writes a blank as itself, but the name is accepted on reading.
    consider("SP", 32);
    consider("DEL", 127);
    if (bestCode < 0) return false;
    pos_ += bestLen;
    out += static_cast<char>(bestCode);
    return true;
}

bool ValueReader::readText(std::string& out) {
    skipSpace();
    size_t start = pos_;
    if (pos_ >= text_.size() || text_[pos_] != '"') return false;
    ++pos_;
    // Collected apart from `out`, which therefore changes only when the closing quote is reached.
    std::string value;
    while (pos_ < text_.size()) {
        char c = text_[pos_++];
        if (c == '"') {
            out = std::move(value);
            return true;
        }
        // Raw line ends and high bytes are taken as they stand, although the printer would have
        // escaped them.
        if (c != '\\') {
            value += c;
            continue;
        }
        // A bad escape and a missing closing quote share the rewind below the loop.
        if (!readEscape(value)) break;
    }
    pos_ = start;
    return false;
}

bool ValueReader::readUtcTime(UtcTime& out) {
    skipSpace();
    size_t start = pos_;
    auto fail = [&] {
        pos_ = start;
        return false;
    };
    // Stops after maxDigits, so a surplus digit is left over and fails the separator that has to
    // come next. With at most nine digits `v` cannot overflow.
    auto number = [&](size_t minDigits, size_t maxDigits, int64_t& v) {
        size_t n = 0;
        v = 0;
        while (pos_ < text_.size() && isDigit(text_[pos_]) && n < maxDigits) {
            v = v * 10 + (text_[pos_++] - '0');
            ++n;
        }
        return n >= minDigits;
    };
    auto literal = [&](char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    };
    int64_t y, mo, d, h, mi, s;
    if (!number(4, 9, y) || !literal('-') || !number(2, 2, mo) || !literal('-') || !number(2, 2, d) ||
        !literal(' ') || !number(2, 2, h) || !literal(':') || !number(2, 2, mi) || !literal(':') ||
        !number(2, 2, s))
        return fail();
    // The day is not checked against the length of its month, and second 60 is allowed for leap
    // seconds; both carry over in secondsFromCivil, so 23:59:60 becomes 00:00:00 of the next day.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return fail();
    int64_t picos = 0;
    if (literal('.')) {
        size_t n = 0;
        int64_t scale = 100000000000;  // 10^11: the first fraction digit
        while (pos_ < text_.size() && isDigit(text_[pos_])) {
            // The first digit counts 10^11 picoseconds, so ".5" gives 500000000000. Digits after
            // the twelfth are consumed but dropped, without rounding.
            if (n < 12) picos += (text_[pos_] - '0') * scale;
            scale /= 10;
            ++pos_;
            ++n;
        }
        if (n == 0) return fail();
    }
    if (!literal(' ') || !literal('U') || !literal('T') || !literal('C')) return fail();
    int64_t seconds = secondsFromCivil(CivilTime{y, int(mo), int(d), int(h), int(mi), int(s)});
    // A leap second at the end of year 999999999 carries into a year of ten
    // digits, whose printed form would not read back.
    if (civilFromSeconds(seconds).year > kMaxPrintedYear) return fail();
    out.seconds = seconds;
    out.picos = picos;
    return true;
}

namespace value_text_detail {
bool read(ValueReader& r, int64_t& out) {
    return readMaybeParenthesized(r, out, [](ValueReader& rr, int64_t& o) { return rr.readInt(o); });
}
// Reads at 64 bits first, so a number too large for int is refused and not cut down.
bool read(ValueReader& r, int& out) {
    int64_t wide = 0;
    size_t start = r.position();
    if (!read(r, wide)) return false;
    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
        // The number has already been consumed by then, with any parentheses, so the reader goes
        // back to where it stood before the call.
        r.rewind(start);
        return false;
    }
    out = static_cast<int>(wide);
    return true;
}
bool read(ValueReader& r, std::string& out) {
    return readMaybeParenthesized(r, out, [](ValueReader& rr, std::string& o) { return rr.readText(o); });
}
bool read(ValueReader& r, UtcTime& out) {
    return readMaybeParenthesized(r, out, [](ValueReader& rr, UtcTime& o) { return rr.readUtcTime(o); });
}
}  // namespace value_text_detail

}  // namespace brimvane
