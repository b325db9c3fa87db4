// Reading page-load rows into report records, and the report as a whole.
#include "reports/log_report.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <utility>

#include "core/console.h"
#include "core/database.h"
#include "core/failures.h"
#include "core/page_outcome.h"
#include "core/value_text.h"
#include "reports/report_page.h"
#include "reports/report_sqlite.h"
#include "reports/status_reader.h"

namespace brimvane {

namespace {

// The column order is relied on by currentRow, which reads idx as column 0 and the four texts as
// columns 1 to 4.
const char* const kRowsSql = "SELECT idx, requestedurl, retrievedurl, statusbefore, statusafter FROM pageloads;";
// Page texts are fetched one by one while the page is rendered, so the records need not carry
// them.
const char* const kPageTextSql = "SELECT pagetext FROM pageloads WHERE idx = ?;";

// The pointer leads into `object` and is good only while that object lives unchanged; null means
// that the member is missing.
const brimvane::Json* member(const brimvane::Json& object, const std::string& name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Throws for a missing member and for a boolean, list or object. A string that does not read, or a
// number out of range, already throws inside numberMember.
int64_t requiredNumber(const brimvane::Json& object, const std::string& name) {
    if (auto n = numberMember(object, name)) return *n;
    throw brimvane::InternalError("Missing or non-numeric member " + name);
}

std::string textMember(const brimvane::Json& object, const std::string& name) {
    const brimvane::Json* value = member(object, name);
    if (!value || !value->is_string()) throw brimvane::InternalError("Missing or non-text member " + name);
    return value->get<std::string>();
}

// Turns a count of turns played into the number of the turn about to be played, 0 becoming 1. The
// check comes first because signed overflow is undefined.
int64_t plusOne(int64_t n, const std::string& name) {
    if (n == INT64_MAX) throw brimvane::InternalError("Number member out of range: " + name);
    return n + 1;
}

brimvane::Uri uriReference(const std::string& text) {
    auto uri = brimvane::Uri::parseReference(text);
    if (!uri) throw brimvane::InternalError("Not a URI reference: " + brimvane::showText(text));
    return std::move(*uri);
}

// The order must stay muscle, mysticality, moxie, as BaseStats is a plain array told apart by
// position.
BaseStats baseStats(const brimvane::Json& status) {
    return {requiredNumber(status, "rawmuscle"), requiredNumber(status, "rawmysticality"),
            requiredNumber(status, "rawmoxie")};
}

// The "status" object of a status column; anything else fails the report.
brimvane::Json statusObject(const std::string& text, int64_t idx) {
    if (auto status = reportStatusObject(text)) return std::move(*status);
    throw brimvane::InternalError("Row " + brimvane::showInt(idx) + ": a status column is not an object with a status object");
}

// Any member that does not fit throws, and go_build_thing turns that into a reported, left-out
// row. The first failure ends the work, so only that one is named on the console.
LogPageload buildRecord(const PageloadRow& row, const brimvane::Json& before, const brimvane::Json& after) {
    LogPageload record;
    record.logidx = row.idx;
    record.uri = uriReference(row.requestedurl);
    record.effuri = uriReference(row.retrievedurl);
    record.turn_before = plusOne(requiredNumber(before, "turnsthisrun"), "turnsthisrun");
    record.turn_after = plusOne(requiredNumber(after, "turnsthisrun"), "turnsthisrun");
    auto day = numberMember(before, "daysthisrun");
    // The fallback is used when "daysthisrun" is missing or is a boolean, list or object. A string
    // that does not read throws instead of falling back.
    record.ascensionday = day ? *day : requiredNumber(before, "rollover");
    const brimvane::Json* lastadv = member(after, "lastadv");
    if (!lastadv || !lastadv->is_object()) throw brimvane::InternalError("Missing or non-object member lastadv");
    record.zonename = textMember(*lastadv, "name");
    record.zonecontainer = textMember(*lastadv, "container");
    record.stats_before = baseStats(before);
    record.stats_after = baseStats(after);
    return record;
}

// The index of the quote that closes the JSON string opening at `open`, or
// the text's size for a string left open.
size_t closingQuote(std::string_view text, size_t open) {
    // A backslash takes the next byte with it, so an escaped quote does not close the string: in
    // "a\"b" with its outer quotes, the scan goes 1, 2, 4 and stops at 5.
    size_t at = open + 1;
    while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
    // A backslash as the last byte carries the scan one past the end, hence the limit.
    return std::min(at, text.size());
}

// May return `at` unchanged even when it lies beyond the end, so callers compare the result with
// the size. The cast keeps bytes above 127 valid for isspace.
size_t afterBlanks(std::string_view text, size_t at) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    return at;
}

// Whether a JSON string (quotes included) reads as "pwd", escapes decoded as
// the JSON reader decodes them ("p\u0077d" is the same name).
bool readsAsPwd(std::string_view quoted) {
    // Without a backslash the bytes can be compared directly, which spares a parse for nearly
    // every name.
    if (quoted.find('\\') == std::string_view::npos) return quoted == "\"pwd\"";
    auto name = brimvane::parseJsonBytes(quoted);
    return name && name->is_string() && name->get_ref<const std::string&>() == "pwd";
}

// The status text with the text value of every member named "pwd" (at any
// depth) replaced by the mask, byte for byte otherwise, so that the form
// password never reaches the console. Strings are stepped over whole, so a
// value that only looks like a member is left alone.
std::string maskStatusPwd(std::string text) {
    for (size_t open = text.find('"'); open != std::string::npos; open = text.find('"', open)) {
        size_t close = closingQuote(text, open);
        // For a string left open this is one past the text's size; the colon test then fails and
        // the next search finds nothing, which ends the loop.
        size_t next = close + 1;
        size_t colon = afterBlanks(text, next);
        if (colon < text.size() && text[colon] == ':' &&
            readsAsPwd(std::string_view(text).substr(open, next - open))) {
            size_t value = afterBlanks(text, colon + 1);
            // Only a text value is masked. For an object or list the scan goes on just after the
            // name, so members nested in it are still visited.
            if (value < text.size() && text[value] == '"') {
                // The quotes stay and only what lies between them is replaced. In {"pwd":"ab"} the
                // name opens at 1, the value at 7 and closes at 10, so 2 bytes from position 8 go.
                // A value left open is replaced up to the end.
                text.replace(value + 1, closingQuote(text, value) - value - 1, kSecretMask);
                // Counted from the mask's length, because the replacement has moved the closing
                // quote.
                next = value + 1 + kSecretMask.size() + 1;
            }
        }
        open = next;
    }
    return text;
}

void reportRowError(const PageloadRow& row, const std::string& failure) {
    std::string idx = brimvane::showInt(row.idx);
    std::vector<std::string> contents{idx, maskedReferenceText(row.requestedurl), maskedReferenceText(row.retrievedurl),
                                      maskStatusPwd(row.statusbefore), maskStatusPwd(row.statusafter)};
    consoleLine("Error parsing row: " + brimvane::showText(idx) + ": " + failure);
    consoleLine("  contents: " + brimvane::showValue(contents));
}

PageloadRow currentRow(const SqliteStatement& rows) {
    // The types are checked before any column is read, so a NULL or blob is refused rather than
    // converted. This throws outside the try block of go_build_thing and so ends the whole report.
    bool shaped = rows.isInteger(0);
    for (int c = 1; c <= 4; ++c) shaped = shaped && rows.isText(c);
    if (!shaped) throw brimvane::InternalError("Unexpected database contents: a page-load row that is not a number and four texts");
    return {rows.integer(0), std::string(rows.text(1)), std::string(rows.text(2)), std::string(rows.text(3)),
            std::string(rows.text(4))};
}

// Steps through the rows one at a time; only the records are kept.
std::vector<LogPageload> readRecords(sqlite3* db) {
    std::vector<LogPageload> records;
    SqliteStatement rows(db, kRowsSql);
    while (rows.step())
        if (auto record = go_build_thing(currentRow(rows))) records.push_back(std::move(*record));
    return records;
}

}  // namespace

std::optional<int64_t> numberMember(const brimvane::Json& object, const std::string& name) {
    const brimvane::Json* value = member(object, name);
    // These kinds count as no number and are ruled out before the conversion, so a failure below
    // can only mean an unreadable string or a number out of range.
    if (!value || value->is_boolean() || value->is_array() || value->is_object()) return std::nullopt;
    if (auto n = brimvane::jsonWholeNumber(*value)) return n;
    if (value->is_string())
        throw brimvane::InternalError("Error parsing number member " + name + ": " +
                                 brimvane::showText(value->get<std::string>()));
    throw brimvane::InternalError("Number member out of range: " + name);
}

std::optional<LogPageload> go_build_thing(const PageloadRow& row) {
    // Both statuses are parsed, and "freedralph" is read, outside the try block: a failure there
    // is passed on to the caller instead of costing just this row.
    brimvane::Json before = statusObject(row.statusbefore, row.idx);
    brimvane::Json after = statusObject(row.statusafter, row.idx);
    // A missing member compares unequal to 1, so the row is kept. The string "1" counts like the
    // number, while true does not, as numberMember gives nothing for booleans.
    if (numberMember(before, "freedralph") == 1) return std::nullopt;
    try {
        return buildRecord(row, before, after);
    } catch (const std::exception& e) {
        reportRowError(row, e.what());
        return std::nullopt;
    }
}

std::vector<std::string> renderLogReport(const std::string& path) {
    brimvane::Database db(path, brimvane::Database::Access::ReadOnly);
    std::vector<LogPageload> records = readRecords(db.handle());
    consoleLine(path + " length rsgood: " + brimvane::showInt(static_cast<int64_t>(records.size())));
    // One prepared statement serves all the page texts, restarted with a new idx for each record.
    SqliteStatement pageText(db.handle(), kPageTextSql);
    return reportPageLines(records, [&pageText](int64_t logidx) {
        pageText.restartWith(logidx);
        if (!pageText.step() || !pageText.isText(0))
            throw brimvane::InternalError("No page text for row " + brimvane::showInt(logidx));
        // Copied out before the next step moves the statement off this row. That second step has
        // to find nothing, so that an idx stands for exactly one page.
        std::string text(pageText.text(0));
        if (pageText.step()) throw brimvane::InternalError("Several page texts for row " + brimvane::showInt(logidx));
        return text;
    });
}

}  // namespace brimvane
