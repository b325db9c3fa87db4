/*
 * Turns four loosely structured sources, one Java file, two user scripts and an XML list, into
 * cache files of semirares, choice spoilers, pulverize groups and faxbot monsters. Each download
 * function fetches the text, mirror first, passes it to its parser and writes the shown result.
 * Parsers work on lines with regular expressions, and findSection cuts out the part of a script
 * they need. Data that breaks a parser's assumptions can throw InternalError, which stops the
 * later downloads, while files already written stay.
 */
#include "gamedata/scraped.h"

#include <algorithm>

#include "core/console.h"
#include "core/failures.h"
#include "core/match_groups.h"
#include "gamedata/sources.h"

namespace brimvane {

namespace {

// Patterns are POSIX extended; a brace that is not a bound is escaped.
const std::string kSemirarePattern = "\\{ *\"(.*)\", *SEMIRARE *\\}";
const std::string kChoiceLinePattern = "([0-9]+):(\\[.*\\]),";
const std::string kScriptObjectEnd = "\\}\\);";
const std::string kWorthlessPattern = "([0-9]+):1";
const std::string kGroupEntryPattern = "([0-9]+:\\[[0-9,]+\\])";
// Takes the item and just the first number in the brackets: 5:[0,3] gives item 5, group 0.
const std::string kGroupEntryPartsPattern = "([0-9]+):\\[([0-9]+)";
const std::string kQuotedNamePattern = "\"([^\"]+)\"";

bool containsMatch(const std::string& pattern, const std::string& line) {
    return !brimvane::matchGroups(pattern, line).empty();
}

// No separator is added, so an entry broken across two lines becomes whole again.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line;
    return text;
}

std::vector<std::string> firstGroups(const std::string& pattern, const std::string& text) {
    std::vector<std::string> groups;
    for (auto& match : brimvane::matchGroups(pattern, text)) groups.push_back(std::move(match[0]));
    return groups;
}

std::optional<DataRecord> choiceSpoilerRecord(const std::string& line) {
    auto matches = brimvane::matchGroups(kChoiceLinePattern, line);
    if (matches.empty()) return std::nullopt;
    if (matches.size() > 1) throw brimvane::InternalError("Error parsing choice spoiler data");
    auto spoilers = brimvane::read_as<std::vector<std::string>>(matches[0][1]);
    // An entry whose list cannot be read or is empty is skipped silently; two entries on one line
    // throw.
    if (!spoilers || spoilers->empty()) return std::nullopt;
    // The list's first string is dropped: Lever Room, open the door, pull the lever leaves the
    // last two.
    spoilers->erase(spoilers->begin());
    return DataRecord{{"choice number", matches[0][0]}, {"spoilers", brimvane::showValue(*spoilers)}};
}

struct GroupEntry {
    int64_t item;
    int64_t group;
};

GroupEntry groupEntry(const std::string& entry) {
    auto parts = brimvane::matchGroups(kGroupEntryPartsPattern, entry);
    if (parts.size() == 1) {
        auto item = brimvane::read_as<int64_t>(parts[0][0]);
        auto group = brimvane::read_as<int64_t>(parts[0][1]);
        if (item && group) return {*item, *group};
    }
    throw brimvane::InternalError("Error parsing pulverize data");
}

std::vector<std::string> groupNames(const std::string& text) {
    std::vector<std::string> namesLines;
    for (const auto& line : dataLines(text))
        if (containsMatch("var groupNames", line)) namesLines.push_back(line);
    // Zero or several such lines throw, since a name's position is the group number and a wrong
    // list would misfile items.
    if (namesLines.size() != 1) throw brimvane::InternalError("Error parsing pulverize group names");
    return firstGroups(kQuotedNamePattern, namesLines[0]);
}

// Requires the tag exactly once in the chunk. The search for name does not hit actual_name,
// because the pattern starts with the angle bracket.
std::string onlyMatch(const std::string& tag, const std::string& chunk) {
    auto matches = brimvane::matchGroups("<" + tag + ">([^<]*)</" + tag + ">", chunk);
    if (matches.size() != 1) throw brimvane::InternalError("Error parsing faxbot monster data: <" + tag + ">");
    return matches[0][0];
}

// The record's name comes from actual_name, while the source's name element becomes the
// description.
DataRecord monsterRecord(const std::string& chunk) {
    return {{"name", onlyMatch("actual_name", chunk)},
            {"command", onlyMatch("command", chunk)},
            {"category", onlyMatch("category", chunk)},
            {"description", onlyMatch("name", chunk)}};
}

std::string scrapedText(const std::string& mirrorFile, const std::string& upstream) {
    return load_data_file(upstream, mirrorLocation(mirrorFile));
}

}  // namespace

std::vector<std::string> findSection(const std::string& text, const std::string& startPattern,
                                     const std::string& endPattern) {
    std::vector<std::string> lines = dataLines(text);
    auto start = std::find_if(lines.begin(), lines.end(),
                              [&](const std::string& line) { return containsMatch(startPattern, line); });
    // The search starts at the start line itself and the end line is left out. With no start line
    // the result is empty; with no end line it runs to the last line.
    auto end = std::find_if(start, lines.end(), [&](const std::string& line) { return containsMatch(endPattern, line); });
    return std::vector<std::string>(start, end);
}

std::vector<std::string> parseSemirares(const std::string& text) {
    std::vector<std::string> names;
    for (const auto& line : dataLines(text)) {
        auto matches = brimvane::matchGroups(kSemirarePattern, line);
        if (matches.size() > 1) throw brimvane::InternalError("Error parsing semirare data");
        if (matches.size() == 1) names.push_back(matches[0][0]);
    }
    return names;
}

std::vector<DataRecord> parseChoiceSpoilers(const std::string& text) {
    std::vector<DataRecord> records;
    for (const auto& line : findSection(text, "var advOptions", "\\};"))
        if (auto record = choiceSpoilerRecord(line)) records.push_back(std::move(*record));
    return records;
}

std::vector<PulverizeGroup> parsePulverizeGroups(const std::string& text) {
    std::vector<std::string> worthless =
        firstGroups(kWorthlessPattern, joined(findSection(text, "var worthless", kScriptObjectEnd)));
    std::vector<GroupEntry> entries;
    for (const auto& entry : firstGroups(kGroupEntryPattern, joined(findSection(text, "var groupList", kScriptObjectEnd))))
        entries.push_back(groupEntry(entry));
    std::vector<std::string> names = groupNames(text);

    std::vector<PulverizeGroup> groups;
    // A group's number is its place in groupNames: with Twinkly and Worthless, entry 6:[1] goes to
    // Worthless. A name no entry points to still gets a group with an empty list.
    for (size_t position = 0; position < names.size(); ++position) {
        std::vector<int64_t> items;
        for (const auto& entry : entries)
            if (entry.group == static_cast<int64_t>(position)) items.push_back(entry.item);
        // Items from the worthless table come after those from groupList, as in 6, 40, 41.
        if (names[position] == "Worthless")
            for (const auto& number : worthless) items.push_back(brimvane::read_e<int64_t>(number));
        groups.emplace_back(names[position], std::move(items));
    }
    return groups;
}

// Lines given in accumulated become the start of the first chunk, unless an opening tag discards
// them. Whatever follows the last closing tag is dropped.
std::vector<std::string> splitMonsterData(const std::vector<std::string>& lines, std::vector<std::string> accumulated) {
    std::vector<std::string> chunks;
    for (const auto& line : lines) {
        if (line == "</monsterdata>") {
            accumulated.push_back(line);
            chunks.push_back(joined(accumulated));
            accumulated.clear();
        } else if (line == "<monsterdata>") {
            // Starts afresh and throws away what came before, such as the XML header.
            accumulated.assign(1, line);
        } else {
            accumulated.push_back(line);
        }
    }
    return chunks;
}

std::vector<DataRecord> parseMonsterList(const std::string& text) {
    std::vector<DataRecord> records;
    for (const auto& chunk : splitMonsterData(dataLines(text))) records.push_back(monsterRecord(chunk));
    return records;
}

void downloadSemirares() {
    auto names = parseSemirares(
        scrapedText("Tarnwick.java", dataRepositoryServer() + "/svnroot/tarnwick/src/net/tarnwick/Tarnwick.java"));
    // This expected name serves as a check that the right kind of file was parsed. Without it the
    // old cache file stays and the remaining downloads still run.
    if (std::find(names.begin(), names.end(), "All The Rave") == names.end()) {
        consoleLine("Error parsing semirares!");
        return;
    }
    writeCacheFile(kSemiraresCacheFile, brimvane::showValue(names));
}

void downloadChoiceSpoilers() {
    auto records = parseChoiceSpoilers(scrapedText("68727.user.js", userScriptServer() + "/scripts/source/68727.user.js"));
    writeCacheFile(kChoiceSpoilersCacheFile, brimvane::showValue(records));
}

void downloadPulverizeGroups() {
    auto groups = parsePulverizeGroups(scrapedText("67792.user.js", userScriptServer() + "/scripts/source/67792.user.js"));
    writeCacheFile(kPulverizeGroupsCacheFile, brimvane::showValue(groups));
}

void downloadFaxbotMonsters() {
    auto records = parseMonsterList(scrapedText("faxbot.xml", faxbotServer() + "/faxbot/faxbot.xml"));
    writeCacheFile(kFaxbotMonstersCacheFile, brimvane::showValue(records));
}

void downloadScrapedDataFiles() {
    downloadSemirares();
    downloadChoiceSpoilers();
    downloadPulverizeGroups();
    downloadFaxbotMonsters();
}

}  // namespace brimvane
