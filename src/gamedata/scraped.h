// The data sets cut out of other programs' source texts: rare encounters,
// choice spoilers, item groups and the bot's monster list, and the steps
// that download them and write their cache files in that fixed order.
// Parsers are pure and throw InternalError (or UserError for an unreadable
// number) on data that do not fit; nothing is written for a failed set.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gamedata/data_files.h"

namespace brimvane {

// The lines from the first one that contains a match of `startPattern` up to,
// not including, the first one from there on that contains a match of
// `endPattern` (to the end without one; empty without a start line).
std::vector<std::string> findSection(const std::string& text, const std::string& startPattern,
                                     const std::string& endPattern);

// The encounter names in source order ("Error parsing semirare data" for a
// line with several entries).
std::vector<std::string> parseSemirares(const std::string& text);
// Records [("choice number", n), ("spoilers", printed list without its first element)].
std::vector<DataRecord> parseChoiceSpoilers(const std::string& text);
// (group name, item numbers) in the order of the group names.
std::vector<PulverizeGroup> parsePulverizeGroups(const std::string& text);
// The chunks from "<monsterdata>" lines to "</monsterdata>" lines, each joined
// without separators; `accumulated` holds the lines gathered so far.
std::vector<std::string> splitMonsterData(const std::vector<std::string>& lines,
                                          std::vector<std::string> accumulated = {});
// Records [("name",..),("command",..),("category",..),("description",..)].
std::vector<DataRecord> parseMonsterList(const std::string& text);

// The four steps, each downloading (mirror first) and writing its file.
void downloadSemirares();
void downloadChoiceSpoilers();
void downloadPulverizeGroups();
void downloadFaxbotMonsters();
// All four in order.
void downloadScrapedDataFiles();

}  // namespace brimvane
