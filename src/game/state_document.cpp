// Building, merging and storing back the state document.
#include "game/state_document.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/console.h"
#include "core/database.h"
#include "core/util.h"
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

// The returned reference points into the given set and is valid only as long as that entry is.
const std::string& sessionEntry(const qel::StateSet& session, const std::string& name) {
    auto found = session.find(name);
    if (found == session.end()) throw qel::InternalError("No " + qel::showText(name) + " in the session state");
    return found->second;
}

int64_t sessionNumber(const qel::StateSet& session, const std::string& name) {
    const std::string& text = sessionEntry(session, name);
    auto n = qel::read_as<int64_t>(text);
    if (!n)
        throw qel::InternalError("Session state " + qel::showText(name) + " is not a whole number: " +
                                 qel::showText(text));
    return *n;
}

// The name is copied, so the result does not depend on the session set afterwards. A missing
// entry, or a number such as "three", throws here.
SessionFacts sessionFacts(const qel::StateSet& session) {
    return {sessionEntry(session, "character"), sessionNumber(session, "ascension number"),
            sessionNumber(session, "day")};
}

// ---- reading a document -------------------------------------------------------

qel::Json parseDocument(const std::string& text) {
    auto doc = qel::parseJsonBytes(text);
    bool shaped = doc && doc->is_object();
    // Exactly two levels are accepted: both {"character":"Hero"} and {"character":{"name":1}} are
    // refused. leaf relies on this when it takes a text reference without testing the type.
    if (shaped)
        for (const auto& [name, group] : doc->items()) {
            if (!group.is_object()) shaped = false;
            else
                for (const auto& [member, leaf] : group.items())
                    if (!leaf.is_string()) shaped = false;
        }
    if (!shaped) throw qel::InternalError("The state document is not a JSON object of objects of texts");
    return std::move(*doc);
}

const qel::Json& group(const qel::Json& doc, const std::string& name) {
    // Tested first so that a missing group gives an InternalError that names it, not the JSON
    // library's own exception.
    if (!doc.contains(name)) throw qel::InternalError("The state document has no " + qel::showText(name));
    return doc.at(name);
}

const std::string& leaf(const qel::Json& group, const std::string& groupName, const std::string& name) {
    if (!group.contains(name))
        throw qel::InternalError("The state document's " + qel::showText(groupName) + " has no " + qel::showText(name));
    return group.at(name).get_ref<const std::string&>();
}

qel::StateSet stateOf(const qel::Json& doc, const std::string& groupName) {
    // The state is a printed map inside a JSON text, so it is parsed a second time here; a valid
    // JSON document can still fail at this point.
    auto set = qel::read_as<qel::StateSet>(leaf(group(doc, groupName), groupName, "state"));
    if (!set)
        throw qel::InternalError("The state document's " + qel::showText(groupName) +
                                 " state is not a name/value map");
    return std::move(*set);
}

// Takes what the document may give, stopping at the first test that fails;
// `maps` changes only once everything that is taken has been read.
Labels mergeDocument(const qel::Json& doc, const SessionFacts& facts, const std::optional<std::string>& marker,
                     qel::StateMaps& maps) {
    // A document without a time stamp cannot be compared with the local marker, so nothing is
    // taken from it. This is a normal result and not an error: loadStateJSON still rewrites the
    // tables.
    if (!doc.contains("timestamp")) {
        consoleLine("no turnsplayed timestamp for server settings");
        return {"Nothing"};
    }
    const std::string& serverText = leaf(doc.at("timestamp"), "timestamp", "turnsplayed");
    auto serverTurns = qel::read_as<int64_t>(serverText);
    if (!serverTurns)
        throw qel::InternalError("The state document's turnsplayed is not a whole number: " +
                                 qel::showText(serverText));
    // With no marker, or one that is not a whole number, there is nothing to compare with and the
    // document counts as recent.
    std::optional<int64_t> localTurns = marker ? qel::read_as<int64_t>(*marker) : std::nullopt;
    // Printed as (600,Just "500") with a marker and as (1,Nothing) without one.
    std::string printedPair = qel::showValue(std::make_pair(*serverTurns, marker));
    // Only a strictly smaller count is old: against a marker of 500, a document of 499 is refused
    // and one of 500 is taken.
    if (localTurns && *serverTurns < *localTurns) {
        consoleLine("server settings are old " + printedPair);
        return {"Nothing"};
    }
    consoleLine("server settings are recent " + printedPair);

    consoleLine("loading character state");
    // Another character's document ends here, before any of its state texts is parsed.
    if (leaf(group(doc, "character"), "character", "name") != facts.character) return {"Nothing"};
    consoleLine("loading ascension state");
    qel::StateSet character = stateOf(doc, "character");
    auto ascension = qel::read_as<int64_t>(leaf(group(doc, "ascension"), "ascension", "ascension"));
    // For a document of ascension 11 while the session is in 12, only the character set is taken.
    // An ascension text that is not a number is treated like another ascension.
    if (!ascension || *ascension != facts.ascension) {
        maps.character = std::move(character);
        return {"skills", "account"};
    }
    consoleLine("loading day state");
    // Read before maps is touched, so a bad ascension state also leaves the character set as it
    // was.
    qel::StateSet ascensionSet = stateOf(doc, "ascension");
    // Compared as text, for example "12-3". A document with "12-03" therefore counts as another
    // day, although the numbers are equal.
    std::string ourDay = qel::showInt(facts.ascension) + "-" + qel::showInt(facts.day);
    if (leaf(group(doc, "day"), "day", "ascension-day") != ourDay) {
        maps.character = std::move(character);
        maps.ascension = std::move(ascensionSet);
        return {"ascension flags", "skills", "account"};
    }
    // The last step that can refuse the document; below it the three sets are only moved into
    // place.
    qel::StateSet day = stateOf(doc, "day");
    maps.character = std::move(character);
    maps.ascension = std::move(ascensionSet);
    maps.day = std::move(day);
    return {"day flags", "ascension flags", "skills", "account"};
}

// ---- the loaded state and the game status -------------------------------------

std::string describedState(const std::string& name, int64_t ascension, int64_t day) {
    return qel::showText(name) + " (ascension " + qel::showInt(ascension) + ", day " + qel::showInt(day) + ")";
}

// A merge or rewrite of a loaded state is done only while the game status is
// still of the key's character, ascension and day; otherwise the sets of one
// character would land in the tables or the file of another.
void requireStatusOfKey(const qel::ApiInfo& info, const qel::StateKey& key) {
    // All three parts have to agree: the same character on the next day is refused as well.
    if (info.name.value() == key.characterName && info.ascension.value() == key.ascension &&
        info.daysthisrun.value() == key.daysThisRun)
        return;
    throw qel::InternalError("Not storing the state of " +
                             describedState(key.characterName, key.ascension, key.daysThisRun) +
                             ": the game status is of " +
                             describedState(info.name, info.ascension, info.daysthisrun));
}

// ---- the rewrite ----------------------------------------------------------------

using TableContents = std::vector<std::pair<std::string, qel::StateSet>>;

// All or nothing: any failure, "BEGIN" itself included, rolls back, so the
// long-lived handle is never left inside an open transaction.
void rewriteTables(qel::Database& db, const TableContents& tables) {
    try {
        qel::dbExec(db, "BEGIN", {});
        for (const auto& [table, set] : tables) {
            // The table has to exist before DELETE can name it. Table names are joined into the
            // SQL because SQLite cannot bind identifiers, while names and values are bound as
            // parameters.
            qel::dbExec(db, createStateTableSql(table), {});
            qel::dbExec(db, "DELETE FROM " + table + ";", {});
            for (const auto& [name, value] : set) qel::dbExec(db, writeStateSql(table), {name, value});
        }
        qel::dbExec(db, "COMMIT", {});
    } catch (...) {
        qel::rollBackOpenTransaction(db);
        throw;
    }
}

}  // namespace

qel::Json makeStateJSON(const qel::RefType& ref, int64_t turnsplayed) {
    // The session facts and the three sets come from one snapshot, so the labels in the document
    // belong to the sets beside them.
    qel::StateMaps maps = stateSnapshot(ref);
    SessionFacts facts = sessionFacts(maps.session);
    qel::Json timestamp = qel::Json::object();
    // Numbers are stored as texts, since parseDocument accepts no other kind of leaf.
    timestamp["turnsplayed"] = qel::showInt(turnsplayed);
    consoleLine("new server settings timestamp: (" + qel::showInt(turnsplayed) + "," + qel::dumpJsonBytes(timestamp) +
                ")");

    qel::Json doc = qel::Json::object();
    doc["character"]["name"] = facts.character;
    doc["character"]["state"] = qel::showValue(maps.character);
    doc["ascension"]["ascension"] = qel::showInt(facts.ascension);
    doc["ascension"]["state"] = qel::showValue(maps.ascension);
    // Must keep the form that mergeDocument builds for its comparison, such as "12-3".
    doc["day"]["ascension-day"] = qel::showInt(facts.ascension) + "-" + qel::showInt(facts.day);
    doc["day"]["state"] = qel::showValue(maps.day);
    doc["timestamp"] = timestamp;
    return doc;
}

std::string loadStateJSON(const qel::RefType& ref, const std::string& documentText) {
    qel::SessionDataType& data = qel::getStateRef(ref);
    qel::ApiInfo info = qel::getApiInfo(ref);  // before the lock: it may fetch
    Labels labels;
    {
        std::lock_guard<std::mutex> lock(data.stateMutex);
        // A reference to the loaded state itself and not a copy: what mergeDocument assigns to
        // maps is the new state in memory. The lock therefore covers the status check and the
        // merge together.
        auto& [key, maps] = loadedState(data);
        requireStatusOfKey(info, key);
        std::optional<std::string> marker;
        // The value is copied because the merge may replace the map it was found in.
        if (auto found = maps.character.find(kStateChangeMarker); found != maps.character.end()) marker = found->second;
        SessionFacts facts = sessionFacts(maps.session);
        qel::Json doc = parseDocument(documentText);
        labels = mergeDocument(doc, facts, marker, maps);
    }
    // Called after the block has released stateMutex, which storeLoadedSettings locks itself. It
    // runs for the label "Nothing" too.
    storeLoadedSettings(ref);
    return qel::showValue(labels);
}

void storeLoadedSettings(const qel::RefType& ref) {
    qel::SessionDataType& data = qel::getStateRef(ref);
    qel::StatusReadingPtr status = qel::getCachedStatusReading(ref);  // before the lock: it may fetch
    qel::ApiInfo info = qel::apiInfoOf(*status);
    // Binds the queued action to the same reading that requireStatusOfKey checks below, so the
    // check and the choice of file cannot rest on two different readings.
    qel::RefType pinned = qel::withStatusReading(ref, status);  // the state runner names the file from it
    auto done = qel::newResultCell<bool>();
    {
        // Snapshot and queue under one lock, so that no change made in between
        // is queued ahead of the rewrite and then erased by it. Tables and file
        // are the loaded state's own.
        std::lock_guard<std::mutex> lock(data.stateMutex);
        const auto& [key, maps] = loadedState(data);
        requireStatusOfKey(info, key);
        // The sets are copied, so changes made in memory after the lock is released do not alter
        // what this rewrite stores.
        TableContents tables{{stateTableNameFrom(key, "character"), maps.character},
                             {stateTableNameFrom(key, "ascension"), maps.ascension},
                             {stateTableNameFrom(key, "day"), maps.day}};
        // The action owns its tables because it may run after this block has ended. fillFrom
        // carries the result or the exception over to the wait below.
        data.stateDbRunner(pinned, [tables = std::move(tables), done](qel::Database& db) {
            done->fillFrom([&] {
                rewriteTables(db, tables);
                consoleLine("storing loaded settings.");
                return true;
            });
        });
    }
    (void)done->wait();  // outside the lock: the writer must stay free of it
}

}  // namespace brimvane
