// The item database of a game session: the records of "cache/data/items"
// indexed by item id and by item name, kept in the session's `itemCache`.
// A database is immutable once built and may be shared by any threads.
// Failures are brimvane::InternalError: reading the file fails the load; a record
// without a whole-number "id" fails every lookup by id of that database, one
// without "name" every lookup by name. A file that reads as records is loaded
// once per session, a failing index and all; only a missing or unreadable
// file, or one that is not a list of records, is read again by the next load
// (the data-file update may have rewritten it meanwhile).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/request_context.h"
#include "gamedata/data_files.h"

namespace brimvane {

struct ItemDatabase {
    explicit ItemDatabase(std::vector<brimvane::DataRecord> records);

    // The record with that id or name (of two records with one key, the
    // later), or nullptr. The record lives as long as the database. Throw
    // InternalError when that index could not be built.
    const brimvane::DataRecord* byId(int64_t id) const;
    const brimvane::DataRecord* byName(const std::string& name) const;

    template <class Key>
    using Index = std::variant<std::map<Key, size_t>, std::string>;  // positions, or the failure text

    std::vector<brimvane::DataRecord> records;
    Index<int64_t> idIndex;
    Index<std::string> nameIndex;
};

}  // namespace brimvane

namespace brimvane {

// The value of the record's field `name` (of two fields with one name, the
// later), or nothing.
std::optional<std::string> recordField(const DataRecord& record, const std::string& name);

// The session's item database: the cached one, else one loaded from
// "cache/data/items" and cached. Throws InternalError when the file cannot be
// read or is not a list of records (nothing is cached then).
std::shared_ptr<const brimvane::ItemDatabase> loadItemDatabase(const brimvane::RefType& ref);

}  // namespace brimvane
