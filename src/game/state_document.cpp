// Building, merging and storing back the state document.
#include "game/state_document.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/console.h"
#include "core/database.h"
#include "core/failures.h"
#include "core/request_context.h"
#include "core/value_text.h"
#include "game/state.h"

namespace brimvane {

namespace {

using Labels = std::vector<std::string>;

// The session set's "character", "ascension number" and "day".
struct SessionFacts {
    std::string character;
    int64_t ascension = 0;
    int64_t day = 0;
};

// The result refers into the given set, so it must not outlive that set or a change to the entry.
const std::string& sessionEntry(const brimvane::StateSet& session, const std::string& name) {
    auto found = session.find(name);
    if (found == session.end()) throw brimvane::InternalError("No " + brimvane::showText(name) + " in the session state");
    return found->second;
}

int64_t sessionNumber(const brimvane::StateSet& session, const std::string& name) {
    const std::string& text = sessionEntry(session, name);
    auto n = brimvane::read_as<int64_t>(text);
    if (!n)
        throw brimvane::InternalError("Session state " + brimvane::showText(name) + " is not a whole number: " +
                                 brimvane::showText(text));
    return *n;
}

// Braced values are evaluated from left to right, so when several entries are missing the error
// names "character" first.
SessionFacts sessionFacts(const brimvane::StateSet& session) {
    return {sessionEntry(session, "character"), sessionNumber(session, "ascension number"),
            sessionNumber(session, "day")};
}

// ---- reading a document -------------------------------------------------------

brimvane::Json parseDocument(const std::string& text) {
    // The whole shape is checked here, unknown groups included, so that later code may take every
    // leaf as a text. An empty object passes and ends in mergeDocument as a document without a
    // time stamp.
    auto doc = brimvane::parseJsonBytes(text);
    bool shaped = doc && doc->is_object();
    if (shaped)
        for (const auto& [name, group] : doc->items()) {
            if (!group.is_object()) shaped = false;
            else
                for (const auto& [member, leaf] : group.items())
                    if (!leaf.is_string()) shaped = false;
        }
    if (!shaped) throw brimvane::InternalError("The state document is not a JSON object of objects of texts");
    return std::move(*doc);
}

const brimvane::Json& group(const brimvane::Json& doc, const std::string& name) {
    if (!doc.contains(name)) throw brimvane::InternalError("The state document has no " + brimvane::showText(name));
    return doc.at(name);
}

const std::string& leaf(const brimvane::Json& group, const std::string& groupName, const std::string& name) {
    if (!group.contains(name))
        throw brimvane::InternalError("The state document's " + brimvane::showText(groupName) + " has no " + brimvane::showText(name));
    // Relies on parseDocument having refused leaves that are not texts. The reference points into
    // the document, which must stay alive while it is used.
    return group.at(name).get_ref<const std::string&>();
}

// The set is a printed map inside a JSON text, so it is read in two stages: parseDocument removes
// the JSON escapes, and read_as then reads the map.
brimvane::StateSet stateOf(const brimvane::Json& doc, const std::string& groupName) {
    auto set = brimvane::read_as<brimvane::StateSet>(leaf(group(doc, groupName), groupName, "state"));
    if (!set)
        throw brimvane::InternalError("The state document's " + brimvane::showText(groupName) +
                                 " state is not a name/value map");
    return std::move(*set);
}

// Takes what the document may give, stopping at the first test that fails;
// `maps` changes only once everything that is taken has been read.
Labels mergeDocument(const brimvane::Json& doc, const SessionFacts& facts, const std::optional<std::string>& marker,
                     brimvane::StateMaps& maps) {
    // Without a time stamp the age is unknown, so nothing is taken and the other groups are not
    // even looked at.
    if (!doc.contains("timestamp")) {
        consoleLine("no turnsplayed timestamp for server settings");
        return {"Nothing"};
    }
    const std::string& serverText = leaf(doc.at("timestamp"), "timestamp", "turnsplayed");
    auto serverTurns = brimvane::read_as<int64_t>(serverText);
    if (!serverTurns)
        throw brimvane::InternalError("The state document's turnsplayed is not a whole number: " +
                                 brimvane::showText(serverText));
    // A marker that is not a whole number counts as no marker here, which makes the document
    // recent. The console pair still shows its raw text.
    std::optional<int64_t> localTurns = marker ? brimvane::read_as<int64_t>(*marker) : std::nullopt;
    std::string printedPair = brimvane::showValue(std::make_pair(*serverTurns, marker));
    // Only a strictly smaller count is old: with the marker "500", a document of 499 is dropped
    // and one of 500 is merged.
    if (localTurns && *serverTurns < *localTurns) {
        consoleLine("server settings are old " + printedPair);
        return {"Nothing"};
    }
    consoleLine("server settings are recent " + printedPair);

    consoleLine("loading character state");
    // For another character the function returns before its state text is read, so an unreadable
    // map there raises no error.
    if (leaf(group(doc, "character"), "character", "name") != facts.character) return {"Nothing"};
    consoleLine("loading ascension state");
    // Held in a local until the ascension and day are settled. An error in a later group then
    // leaves `maps` as it was.
    brimvane::StateSet character = stateOf(doc, "character");
    // An ascension text that is not a number is treated like another ascension: the character set
    // is still taken and nothing is thrown.
    auto ascension = brimvane::read_as<int64_t>(leaf(group(doc, "ascension"), "ascension", "ascension"));
    if (!ascension || *ascension != facts.ascension) {
        maps.character = std::move(character);
        return {"skills", "account"};
    }
    consoleLine("loading day state");
    brimvane::StateSet ascensionSet = stateOf(doc, "ascension");
    // Compared as text, not as numbers: ascension 12 and day 3 give "12-3", so a document with
    // "12-03" counts as another day.
    std::string ourDay = brimvane::showInt(facts.ascension) + "-" + brimvane::showInt(facts.day);
    if (leaf(group(doc, "day"), "day", "ascension-day") != ourDay) {
        maps.character = std::move(character);
        maps.ascension = std::move(ascensionSet);
        return {"ascension flags", "skills", "account"};
    }
    // The last read that can throw; it has to come before the first of the three assignments
    // below.
    brimvane::StateSet day = stateOf(doc, "day");
    maps.character = std::move(character);
    maps.ascension = std::move(ascensionSet);
    maps.day = std::move(day);
    return {"day flags", "ascension flags", "skills", "account"};
}

// ---- the loaded state and the game status -------------------------------------

std::string describedState(const std::string& name, int64_t ascension, int64_t day) {
    return brimvane::showText(name) + " (ascension " + brimvane::showInt(ascension) + ", day " + brimvane::showInt(day) + ")";
}

// A merge or rewrite of a loaded state is done only while the game status is
// still of the key's character, ascension and day; otherwise the sets of one
// character would land in the tables or the file of another.
void requireStatusOfKey(const brimvane::ApiInfo& info, const brimvane::StateKey& key) {
    // All three parts must match, because the key also picks the table names: ascension 12 and day
    // 3 belong to "day_12_3".
    if (info.name.value() == key.characterName && info.ascension.value() == key.ascension &&
        info.daysthisrun.value() == key.daysThisRun)
        return;
    throw brimvane::InternalError("Not storing the state of " +
                             describedState(key.characterName, key.ascension, key.daysThisRun) +
                             ": the game status is of " +
                             describedState(info.name, info.ascension, info.daysthisrun));
}

// ---- the rewrite ----------------------------------------------------------------

using TableContents = std::vector<std::pair<std::string, brimvane::StateSet>>;

// All or nothing: any failure, "BEGIN" itself included, rolls back, so the
// long-lived handle is never left inside an open transaction.
void rewriteTables(brimvane::Database& db, const TableContents& tables) {
    try {
        brimvane::dbExec(db, "BEGIN", {});
        for (const auto& [table, set] : tables) {
            // The table may not exist yet, for example on a new day, and the DELETE would then
            // fail.
            brimvane::dbExec(db, createStateTableSql(table), {});
            // Emptying first removes rows whose names are no longer in memory; writing the current
            // entries alone would leave them behind. The table name is joined into the text
            // because SQL parameters can stand for values but not for table names.
            brimvane::dbExec(db, "DELETE FROM " + table + ";", {});
            for (const auto& [name, value] : set) brimvane::dbExec(db, writeStateSql(table), {name, value});
        }
        brimvane::dbExec(db, "COMMIT", {});
    } catch (...) {
        brimvane::rollBackOpenTransaction(db);
        // Passed on so that the caller waiting on the result cell learns of the failure.
        throw;
    }
}

}  // namespace

brimvane::Json makeStateJSON(const brimvane::RefType& ref, int64_t turnsplayed) {
    // Names, numbers and sets all come from this one snapshot, so a change made meanwhile cannot
    // mix two moments in the document.
    brimvane::StateMaps maps = stateSnapshot(ref);
    SessionFacts facts = sessionFacts(maps.session);
    brimvane::Json timestamp = brimvane::Json::object();
    // Stored as a text, like the other numbers below, because parseDocument refuses any leaf that
    // is not a text.
    timestamp["turnsplayed"] = brimvane::showInt(turnsplayed);
    consoleLine("new server settings timestamp: (" + brimvane::showInt(turnsplayed) + "," + brimvane::dumpJsonBytes(timestamp) +
                ")");

    brimvane::Json doc = brimvane::Json::object();
    doc["character"]["name"] = facts.character;
    doc["character"]["state"] = brimvane::showValue(maps.character);
    doc["ascension"]["ascension"] = brimvane::showInt(facts.ascension);
    doc["ascension"]["state"] = brimvane::showValue(maps.ascension);
    doc["day"]["ascension-day"] = brimvane::showInt(facts.ascension) + "-" + brimvane::showInt(facts.day);
    doc["day"]["state"] = brimvane::showValue(maps.day);
    doc["timestamp"] = timestamp;
    return doc;
}

std::string loadStateJSON(const brimvane::RefType& ref, const std::string& documentText) {
    brimvane::SessionDataType& data = brimvane::getStateRef(ref);
    brimvane::ApiInfo info = brimvane::getApiInfo(ref);  // before the lock: it may fetch
    Labels labels;
    {
        std::lock_guard<std::mutex> lock(data.stateMutex);
        // A reference to the live state, not a copy: the merge below changes memory in place,
        // which is why it runs under the lock.
        auto& [key, maps] = loadedState(data);
        requireStatusOfKey(info, key);
        std::optional<std::string> marker;
        // Copied out, because the merge may replace the set that holds it.
        if (auto found = maps.character.find(kStateChangeMarker); found != maps.character.end()) marker = found->second;
        SessionFacts facts = sessionFacts(maps.session);
        brimvane::Json doc = parseDocument(documentText);
        labels = mergeDocument(doc, facts, marker, maps);
    }
    // Called after the lock's scope has ended, since it takes the same mutex, which is not
    // recursive. An exception above skips it, while a merge that took nothing still reaches it.
    storeLoadedSettings(ref);
    return brimvane::showValue(labels);
}

void storeLoadedSettings(const brimvane::RefType& ref) {
    brimvane::SessionDataType& data = brimvane::getStateRef(ref);
    brimvane::StatusReadingPtr status = brimvane::getCachedStatusReading(ref);  // before the lock: it may fetch
    // Check and runner use the same reading, so the file cannot be named after a status other than
    // the one checked.
    brimvane::ApiInfo info = brimvane::apiInfoOf(*status);
    brimvane::RefType pinned = brimvane::withStatusReading(ref, status);  // the state runner names the file from it
    auto done = brimvane::newResultCell<bool>();
    {
        // Snapshot and queue under one lock, so that no change made in between
        // is queued ahead of the rewrite and then erased by it. Tables and file
        // are the loaded state's own.
        std::lock_guard<std::mutex> lock(data.stateMutex);
        const auto& [key, maps] = loadedState(data);
        // Tested again even after loadStateJSON, which released the lock in between; this function
        // is also callable by itself.
        requireStatusOfKey(info, key);
        // The sets are copied, so the queued action owns its data and never reads memory that
        // another thread may be changing when it runs.
        TableContents tables{{stateTableNameFrom(key, "character"), maps.character},
                             {stateTableNameFrom(key, "ascension"), maps.ascension},
                             {stateTableNameFrom(key, "day"), maps.day}};
        data.stateDbRunner(pinned, [tables = std::move(tables), done](brimvane::Database& db) {
            done->fillFrom([&] {
                rewriteTables(db, tables);
                // Reached only after the commit, so the console line never announces a rewrite
                // that failed.
                consoleLine("storing loaded settings.");
                return true;
            });
        });
    }
    (void)done->wait();  // outside the lock: the writer must stay free of it
}

}  // namespace brimvane
