/*
 * Turns tab-separated texts into item and recipe records and writes them to the cache. Each file
 * goes through tabFileText, the line splitting and one line parser; the amount lists are then
 * joined to the item names by lower-case name. downloadDataFiles fixes the order of the steps, and
 * a failed download ends it there, with the files written before it left in place.
 */
#include "gamedata/tab.h"

#include <map>

#include "core/console.h"
#include "core/value_text.h"
#include "gamedata/scraped.h"

namespace brimvane {

namespace {

const std::string kMirrorDataPath = "/brimvane/files/data-mirror/";
const std::string kRepositoryDataPath = "/svnroot/tarnwick/src/data/";
// Must equal an item's name byte for byte; a list without it is taken as wrongly parsed and is not
// written.
const std::string kSentinelItem = "Orcish Frat House blueprints";
const std::string kBlockRule = "  ---   ";

DataRecord cocktailRecipe(const std::vector<std::string>& ingredients) {
    std::vector<std::pair<int64_t, std::string>> numbered;
    // Ingredients are numbered from 1, and the list is stored as printed text: "lime" alone gives
    // [(1,"lime")].
    for (size_t i = 0; i < ingredients.size(); ++i) numbered.emplace_back(static_cast<int64_t>(i + 1), ingredients[i]);
    return {{"type", "cocktailcrafting"}, {"ingredients", brimvane::showValue(numbered)}};
}

DataRecord stillRecipe(const std::string& ingredient) {
    return {{"type", "still"}, {"ingredient", brimvane::showText(ingredient)}};
}

// Lower-case name -> amount, the first entry of a name winning.
std::map<std::string, int64_t> amountIndex(const std::vector<AmountEntry>& entries) {
    std::map<std::string, int64_t> index;
    // try_emplace leaves an existing entry alone, so "pie" 3 followed by "pie" 9 stays 3.
    for (const auto& [name, amount] : entries) index.try_emplace(name, amount);
    return index;
}

void addAmount(DataRecord& record, const std::string& label, const std::map<std::string, int64_t>& index,
               const std::string& lowerName) {
    auto found = index.find(lowerName);
    // An item missing from a list gets no field at all, which keeps it distinct from an amount of
    // 0.
    if (found != index.end()) record.emplace_back(label, brimvane::showInt(found->second));
}

bool namesSentinel(const std::vector<DataRecord>& items) {
    for (const auto& record : items)
        for (const auto& [name, value] : record)
            if (name == "name" && value == kSentinelItem) return true;
    return false;
}

}  // namespace

// A line with n tabs gives n + 1 fields, so the result is never empty, even for an empty line.
TabFields splitTabLine(const std::string& line) {
    TabFields fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        if (tab == std::string::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

std::string tabFileText(const std::string& fileName) {
    // The mirror is the second argument because load_data_file takes the location to try first
    // last.
    return load_data_file(dataRepositoryServer() + kRepositoryDataPath + fileName, mirrorLocation(fileName));
}

std::optional<ItemName> parseItemNameLine(const TabFields& fields) {
    if (fields.size() < 4) return std::nullopt;
    auto number = brimvane::read_as<int64_t>(fields[0]);
    if (!number) return std::nullopt;
    // Fields 1 and 2 are ignored. The name is kept as it stands, including a carriage return if it
    // is the last field.
    return ItemName{*number, fields[3]};
}

std::optional<AmountEntry> parseAmountLine(const TabFields& fields) {
    if (fields.size() < 2) return std::nullopt;
    auto amount = brimvane::read_as<int64_t>(fields[1]);
    if (!amount) return std::nullopt;
    // The name is lowered here because buildItemRecords looks it up in lower case; an index key
    // with capitals would never be found.
    return AmountEntry{lowerText(fields[0]), *amount};
}

std::optional<Recipe> parseRecipeLine(const TabFields& fields) {
    if (fields.size() < 2) return std::nullopt;
    const std::string& made = fields[0];
    const std::string& kind = fields[1];
    // The size check above makes begin() + 2 valid; with exactly two fields the range is empty.
    std::vector<std::string> ingredients(fields.begin() + 2, fields.end());
    if (kind == "ACOCK" || kind == "MIX" || kind == "SCOCK") return Recipe{made, cocktailRecipe(ingredients)};
    // A still takes exactly one ingredient, while the cocktail kinds above accept any number, even
    // none.
    if ((kind == "BSTILL" || kind == "MSTILL") && ingredients.size() == 1)
        return Recipe{made, stillRecipe(ingredients[0])};
    return std::nullopt;
}

std::string lowerText(const std::string& text) {
    std::string lower = text;
    for (char& c : lower) {
        // char may be signed, and 0xC9 would then be negative and fail the range tests. Adding
        // 0x20 maps it to 0xE9, just as it maps 'A' to 'a'.
        unsigned char u = static_cast<unsigned char>(c);
        // A-Z and the Latin-1 capitals (without the multiplication sign).
        if ((u >= 'A' && u <= 'Z') || (u >= 0xC0 && u <= 0xDE && u != 0xD7)) c = static_cast<char>(u + 0x20);
    }
    return lower;
}

std::vector<DataRecord> buildItemRecords(const std::vector<ItemName>& names, const std::vector<AmountEntry>& fullness,
                                         const std::vector<AmountEntry>& drunkenness,
                                         const std::vector<AmountEntry>& spleen) {
    auto fullnessIndex = amountIndex(fullness);
    auto drunkennessIndex = amountIndex(drunkenness);
    auto spleenIndex = amountIndex(spleen);
    std::vector<DataRecord> records;
    records.reserve(names.size());
    for (const auto& [number, name] : names) {
        // The record keeps the name's own spelling and only the lookup uses lower case. Fields are
        // appended in a fixed order, which the printed cache file reproduces.
        DataRecord record{{"name", name}, {"id", brimvane::showInt(number)}};
        std::string lowerName = lowerText(name);
        addAmount(record, "fullness", fullnessIndex, lowerName);
        addAmount(record, "drunkenness", drunkennessIndex, lowerName);
        addAmount(record, "spleen", spleenIndex, lowerName);
        records.push_back(std::move(record));
    }
    return records;
}

void writeItemsCache(const std::vector<DataRecord>& items) {
    std::string printed = brimvane::showValue(items);
    if (namesSentinel(items)) {
        writeCacheFile(kItemsCacheFile, printed);
        return;
    }
    // An empty list ends up here too. The function returns normally, so a missing sentinel does
    // not stop the later download steps.
    consoleLine(kBlockRule);
    consoleLine("Error parsing item names!");
    consoleLine(kBlockRule);
    consoleLine("  " + std::to_string(items.size()) + " items, data:");
    consoleLine("      " + printed);
    consoleLine(kBlockRule);
    consoleLine("Error parsing item names!");
    consoleLine(kBlockRule);
}

std::vector<ItemName> itemNames() { return loadTabbedDataFile<ItemName>("itemdescs.txt", parseItemNameLine); }

void downloadDataFiles(const std::vector<ItemName>& names) {
    auto fullness = loadTabbedDataFile<AmountEntry>("fullness.txt", parseAmountLine);
    auto drunkenness = loadTabbedDataFile<AmountEntry>("inebriety.txt", parseAmountLine);
    auto spleen = loadTabbedDataFile<AmountEntry>("spleenhit.txt", parseAmountLine);
    // All three amount lists are loaded before this write, so if one of them fails the old items
    // file is untouched. A failure from the next line on leaves the new items file in place.
    writeItemsCache(buildItemRecords(names, fullness, drunkenness, spleen));
    writeCacheFile(kRecipesCacheFile, brimvane::showValue(loadTabbedDataFile<Recipe>("concoctions.txt", parseRecipeLine)));
    downloadScrapedDataFiles();
}

void downloadAllDataFiles() { downloadDataFiles(itemNames()); }

}  // namespace brimvane
