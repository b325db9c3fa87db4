// The per-session item database over "cache/data/items".
#include "scripts/item_database.h"

#include "core/value_text.h"
#include "scripts/data_file_reader.h"

namespace brimvane {

// Searches from the back, so the first match is the later of two fields with one name.
std::optional<std::string> recordField(const DataRecord& record, const std::string& name) {
    for (auto it = record.rbegin(); it != record.rend(); ++it)
        if (it->first == name) return it->second;
    return std::nullopt;
}

namespace {

// The index of the records by the key that `keyOf` gives each one (nothing
// fails the whole index with `failure` and the record).
template <class Key, class KeyOf>
brimvane::ItemDatabase::Index<Key> buildIndex(const std::vector<DataRecord>& records, KeyOf keyOf,
                                         const std::string& failure) {
    std::map<Key, size_t> positions;
    for (size_t i = 0; i < records.size(); ++i) {
        std::optional<Key> key = keyOf(records[i]);
        // One record without a key replaces the whole index with this text, and the positions
        // gathered so far are dropped. Returning it instead of throwing lets the database be built
        // and the other index work.
        if (!key) return failure + brimvane::showValue(records[i]);
        // A later record overwrites the position of an earlier one: if records 0 and 1 both have
        // id 1, the index holds 1 -> 1.
        positions.insert_or_assign(std::move(*key), i);
    }
    return positions;
}

// A missing id and one that does not read as a whole number, such as "x", both give nothing and so
// fail the index.
std::optional<int64_t> itemId(const DataRecord& record) {
    auto id = recordField(record, "id");
    if (!id) return std::nullopt;
    return brimvane::read_as<int64_t>(*id);
}

template <class Key>
const DataRecord* lookup(const std::vector<DataRecord>& records, const brimvane::ItemDatabase::Index<Key>& index,
                         const Key& key) {
    // The failure kept by buildIndex surfaces here, at each lookup through that index. The
    // positions are only meaningful for the vector the index was built from, so both must come
    // from one database.
    if (auto* failure = std::get_if<std::string>(&index)) throw brimvane::InternalError(*failure);
    const auto& positions = std::get<std::map<Key, size_t>>(index);
    auto found = positions.find(key);
    return found == positions.end() ? nullptr : &records[found->second];
}

}  // namespace

std::shared_ptr<const brimvane::ItemDatabase> loadItemDatabase(const brimvane::RefType& ref) {
    auto& cache = ref.sessiondata()->itemCache;
    if (auto cached = cache.get()) return cached;
    // A throw while reading leaves before cache.set, so the next load tries the file again.
    auto database = std::make_shared<const brimvane::ItemDatabase>(readDataFile<std::vector<DataRecord>>(kItemsCacheFile));
    // Two runs may load at once; either result is as good as the other.
    cache.set(database);
    return database;
}

}  // namespace brimvane

namespace brimvane {

// Members are initialised in the order the struct declares them, so `records` must stay declared
// before both indexes. They read the member, since the parameter has been moved from by then.
ItemDatabase::ItemDatabase(std::vector<brimvane::DataRecord> recordList)
    : records(std::move(recordList)),
      idIndex(brimvane::buildIndex<int64_t>(records, brimvane::itemId, "Item without a whole-number id: ")),
      nameIndex(brimvane::buildIndex<std::string>(
          records, [](const brimvane::DataRecord& r) { return brimvane::recordField(r, "name"); },
          "Item without a name: ")) {}

const brimvane::DataRecord* ItemDatabase::byId(int64_t id) const { return brimvane::lookup(records, idIndex, id); }

const brimvane::DataRecord* ItemDatabase::byName(const std::string& name) const {
    return brimvane::lookup(records, nameIndex, name);
}

}  // namespace brimvane
