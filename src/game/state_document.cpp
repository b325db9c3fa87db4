// Building, merging and storing back the state document.
#include "game/state_document.h"

#include <sqlite3.h>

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

SessionFacts sessionFacts(const qel::StateSet& session) {
    return {sessionEntry(session, "character"), sessionNumber(session, "ascension number"),
            sessionNumber(session, "day")};
}

// ---- reading a document -------------------------------------------------------

qel::Json parseDocument(const std::string& text) {
    auto doc = qel::parseJsonBytes(text);
    bool shaped = doc && doc->is_object();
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
    if (!doc.contains(name)) throw qel::InternalError("The state document has no " + qel::showText(name));
    return doc.at(name);
}

const std::string& leaf(const qel::Json& group, const std::string& groupName, const std::string& name) {
    if (!group.contains(name))
        throw qel::InternalError("The state document's " + qel::showText(groupName) + " has no " + qel::showText(name));
    return group.at(name).get_ref<const std::string&>();
}

qel::StateSet stateOf(const qel::Json& doc, const std::string& groupName) {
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
    if (!doc.contains("timestamp")) {
        consoleLine("no turnsplayed timestamp for server settings");
        return {"Nothing"};
    }
    const std::string& serverText = leaf(doc.at("timestamp"), "timestamp", "turnsplayed");
    auto serverTurns = qel::read_as<int64_t>(serverText);
    if (!serverTurns)
        throw qel::InternalError("The state document's turnsplayed is not a whole number: " +
                                 qel::showText(serverText));
    std::optional<int64_t> localTurns = marker ? qel::read_as<int64_t>(*marker) : std::nullopt;
    std::string printedPair = qel::showValue(std::make_pair(*serverTurns, marker));
    if (localTurns && *serverTurns < *localTurns) {
        consoleLine("server settings are old " + printedPair);
        return {"Nothing"};
    }
    consoleLine("server settings are recent " + printedPair);

    consoleLine("loading character state");
    if (leaf(group(doc, "character"), "character", "name") != facts.character) return {"Nothing"};
    consoleLine("loading ascension state");
    qel::StateSet character = stateOf(doc, "character");
    auto ascension = qel::read_as<int64_t>(leaf(group(doc, "ascension"), "ascension", "ascension"));
    if (!ascension || *ascension != facts.ascension) {
        maps.character = std::move(character);
        return {"skills", "account"};
    }
    consoleLine("loading day state");
    qel::StateSet ascensionSet = stateOf(doc, "ascension");
    std::string ourDay = qel::showInt(facts.ascension) + "-" + qel::showInt(facts.day);
    if (leaf(group(doc, "day"), "day", "ascension-day") != ourDay) {
        maps.character = std::move(character);
        maps.ascension = std::move(ascensionSet);
        return {"ascension flags", "skills", "account"};
    }
    qel::StateSet day = stateOf(doc, "day");
    maps.character = std::move(character);
    maps.ascension = std::move(ascensionSet);
    maps.day = std::move(day);
    return {"day flags", "ascension flags", "skills", "account"};
}

// ---- the rewrite ----------------------------------------------------------------

using TableContents = std::vector<std::pair<std::string, qel::StateSet>>;

// All or nothing: any failure after "BEGIN" rolls back, so the long-lived
// handle is never left inside an open transaction.
void rewriteTables(qel::Database& db, const TableContents& tables) {
    qel::dbExec(db, "BEGIN", {});
    try {
        for (const auto& [table, set] : tables) {
            qel::dbExec(db, createStateTableSql(table), {});
            qel::dbExec(db, "DELETE FROM " + table + ";", {});
            for (const auto& [name, value] : set) qel::dbExec(db, writeStateSql(table), {name, value});
        }
        qel::dbExec(db, "COMMIT", {});
    } catch (...) {
        if (!sqlite3_get_autocommit(db.handle())) {
            try {
                qel::dbExec(db, "ROLLBACK", {});
            } catch (...) {
                // Reported by dbExec; the original failure is the one that matters.
            }
        }
        throw;
    }
}

}  // namespace

qel::Json makeStateJSON(const qel::RefType& ref, int64_t turnsplayed) {
    qel::StateMaps maps = stateSnapshot(ref);
    SessionFacts facts = sessionFacts(maps.session);
    qel::Json timestamp = qel::Json::object();
    timestamp["turnsplayed"] = qel::showInt(turnsplayed);
    consoleLine("new server settings timestamp: (" + qel::showInt(turnsplayed) + "," + qel::dumpJsonBytes(timestamp) +
                ")");

    qel::Json doc = qel::Json::object();
    doc["character"]["name"] = facts.character;
    doc["character"]["state"] = qel::showValue(maps.character);
    doc["ascension"]["ascension"] = qel::showInt(facts.ascension);
    doc["ascension"]["state"] = qel::showValue(maps.ascension);
    doc["day"]["ascension-day"] = qel::showInt(facts.ascension) + "-" + qel::showInt(facts.day);
    doc["day"]["state"] = qel::showValue(maps.day);
    doc["timestamp"] = timestamp;
    return doc;
}

std::string loadStateJSON(const qel::RefType& ref, const std::string& documentText) {
    qel::SessionDataType& data = qel::getStateRef(ref);
    Labels labels;
    {
        std::lock_guard<std::mutex> lock(data.stateMutex);
        qel::StateMaps& maps = loadedState(data).second;
        std::optional<std::string> marker;
        if (auto found = maps.character.find(kStateChangeMarker); found != maps.character.end()) marker = found->second;
        SessionFacts facts = sessionFacts(maps.session);
        qel::Json doc = parseDocument(documentText);
        labels = mergeDocument(doc, facts, marker, maps);
    }
    storeLoadedSettings(ref);
    return qel::showValue(labels);
}

void storeLoadedSettings(const qel::RefType& ref) {
    qel::SessionDataType& data = qel::getStateRef(ref);
    qel::ApiInfo info = qel::getApiInfo(ref);
    std::optional<std::string> sessid = qel::get_sessid(ref.connection().cookie);
    const std::string characterTable = stateTableNameFrom(info, sessid, "character");
    const std::string ascensionTable = stateTableNameFrom(info, sessid, "ascension");
    const std::string dayTable = stateTableNameFrom(info, sessid, "day");
    auto done = qel::newResultCell<bool>();
    {
        // Snapshot and queue under one lock, so that no change made in between
        // is queued ahead of the rewrite and then erased by it.
        std::lock_guard<std::mutex> lock(data.stateMutex);
        const qel::StateMaps& maps = loadedState(data).second;
        TableContents tables{{characterTable, maps.character}, {ascensionTable, maps.ascension}, {dayTable, maps.day}};
        data.stateDbRunner(ref, [tables = std::move(tables), done](qel::Database& db) {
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
