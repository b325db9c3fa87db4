// The tab-separated data files (item names, consumable amounts, recipes):
// the line rules, the per-file line parsers, the item records and the
// download steps that write "cache/data/items" and "cache/data/recipes".
// Parsers are pure; the download steps run on the caller's thread and throw
// on a failed download. Lines that do not fit are skipped, never reported.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/failures.h"
#include "gamedata/data_files.h"
#include "gamedata/sources.h"

namespace brimvane {

using TabFields = std::vector<std::string>;
using ItemName = std::pair<int64_t, std::string>;   // (item number, name)
using AmountEntry = std::pair<std::string, int64_t>;  // (lower-case name, amount)

// The fields of one data line: the texts between TABs, empty ones included;
// a carriage return stays at the end of the last field.
TabFields splitTabLine(const std::string& line);

// The parsed data lines of a tab file's text: the first line and then empty
// lines and lines starting with "#" are dropped; lines for which the parser
// gives nothing are left out. An empty text is an InternalError.
template <class T>
std::vector<T> parseTabbedText(const std::string& text, const std::function<std::optional<T>(const TabFields&)>& parser,
                               const std::string& fileName);

// Downloads the tab file (mirror first) and parses it.
template <class T>
std::vector<T> loadTabbedDataFile(const std::string& fileName,
                                  const std::function<std::optional<T>(const TabFields&)>& parser);

// Line parsers.
std::optional<ItemName> parseItemNameLine(const TabFields& fields);
std::optional<AmountEntry> parseAmountLine(const TabFields& fields);
std::optional<Recipe> parseRecipeLine(const TabFields& fields);

// Lower case per character of a one-character-per-byte text (Latin-1).
std::string lowerText(const std::string& text);

// One record per item, in order, with the amounts found by lower-case name
// (the first entry of a list wins).
std::vector<DataRecord> buildItemRecords(const std::vector<ItemName>& names, const std::vector<AmountEntry>& fullness,
                                         const std::vector<AmountEntry>& drunkenness,
                                         const std::vector<AmountEntry>& spleen);

// Writes "cache/data/items" when the records name the sentinel item, else
// prints the "Error parsing item names!" block and keeps the old file.
void writeItemsCache(const std::vector<DataRecord>& items);

// The list of (number, name) of "itemdescs.txt".
std::vector<ItemName> itemNames();
// Everything from the amount lists on, in the fixed order.
void downloadDataFiles(const std::vector<ItemName>& names);

// ---- templates ----------------------------------------------------------------

std::string tabFileText(const std::string& fileName);  // the download (mirror first)

template <class T>
std::vector<T> parseTabbedText(const std::string& text, const std::function<std::optional<T>(const TabFields&)>& parser,
                               const std::string& fileName) {
    std::vector<std::string> lines = dataLines(text);
    if (lines.empty()) throw brimvane::InternalError("empty data file: " + fileName);
    std::vector<T> values;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty() || line[0] == '#') continue;
        if (auto value = parser(splitTabLine(line))) values.push_back(std::move(*value));
    }
    return values;
}

template <class T>
std::vector<T> loadTabbedDataFile(const std::string& fileName,
                                  const std::function<std::optional<T>(const TabFields&)>& parser) {
    return parseTabbedText<T>(tabFileText(fileName), parser, fileName);
}

}  // namespace brimvane
