// Text lists, name/value maps and JSON values pushed as Lua tables, and the
// reader of the parameter tables that scripts pass in.
#include "scripts/script_values.h"

#include <optional>

#include "core/value_text.h"

namespace brimvane {

using lua::LUATYPE;

namespace {

// Puts the stack back to its height at construction, on every way out.
class StackRestore {
public:
    explicit StackRestore(lua_State* L) : L_(L), top_(lua_gettop(L)) {}
    // Runs during exception unwinding too, so code that throws halfway need not pop what it
    // pushed.
    ~StackRestore() {
        if (!kept_) lua_settop(L_, top_);
    }
    StackRestore(const StackRestore&) = delete;
    StackRestore& operator=(const StackRestore&) = delete;
    // Called once the pushed value is complete, to leave it for the caller.
    void keep() { kept_ = true; }

private:
    lua_State* L_;
    int top_;
    bool kept_ = false;
};

// A relative index shifts with every push, so it is fixed first: with five values on the stack, -1
// becomes 5 and -2 becomes 4. Pseudo-indices, at or below LUA_REGISTRYINDEX, stay as they are.
int absoluteIndex(lua_State* L, int index) {
    return index < 0 && index > LUA_REGISTRYINDEX ? lua_gettop(L) + index + 1 : index;
}

// Only a preallocation hint, since Lua tables grow as needed; the cap keeps the cast to int in
// range.
int sizeHint(size_t n) { return n > 1'000'000 ? 1'000'000 : static_cast<int>(n); }

void pushJson(lua_State* L, const brimvane::Json& value, int depth);

void pushJsonContainer(lua_State* L, const brimvane::Json& value, int depth) {
    // The outermost container has depth 0, so 200 nested containers pass and the 201st throws.
    if (depth >= kMaxJsonDepth)
        throw brimvane::InternalError("JSON value nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    // Room for the table, a key and a value. A nested container reserves its own three, so the
    // stack grows with the depth and not with the element count.
    ensureStack(L, 3);
    if (value.is_array()) {
        lua_createtable(L, sizeHint(value.size()), 0);
        lua_Integer i = 0;
        for (const brimvane::Json& element : value) {
            // The index advances for a null element too, so later ones keep their positions:
            // [1,null,3] fills keys 1 and 3.
            lua_pushinteger(L, ++i);
            pushJson(L, element, depth + 1);
            lua_rawset(L, -3);  // a nil value leaves the key absent
        }
    } else {
        lua_createtable(L, 0, sizeHint(value.size()));
        for (const auto& [name, member] : value.items()) {
            lua::pushString(L, name);
            pushJson(L, member, depth + 1);
            lua_rawset(L, -3);
        }
    }
}

// Pushes exactly one value, which the rawset calls above rely on; the caller must already have
// room for it.
void pushJson(lua_State* L, const brimvane::Json& value, int depth) {
    switch (value.type()) {
        case brimvane::Json::value_t::boolean:
            lua_pushboolean(L, value.get<bool>() ? 1 : 0);
            return;
        case brimvane::Json::value_t::number_integer:
        case brimvane::Json::value_t::number_unsigned:
        case brimvane::Json::value_t::number_float:
            // Integers beyond 2^53 can lose their last digits: 9007199254740993 becomes
            // 9007199254740992.
            lua_pushnumber(L, value.get<double>());
            return;
        case brimvane::Json::value_t::string:
            lua::pushString(L, value.get_ref<const std::string&>());
            return;
        case brimvane::Json::value_t::array:
        case brimvane::Json::value_t::object:
            pushJsonContainer(L, value, depth);
            return;
        default:  // null (and kinds the reader never makes)
            lua_pushnil(L);
            return;
    }
}

// The element table at stack index `element`: its "key" and "value" fields,
// after checking that every field is a string with a string key.
std::pair<std::string, std::string> readParamElement(lua_State* L, int element) {
    std::optional<std::string> key;
    std::optional<std::string> value;
    // A nil key tells lua_next to start at the first field.
    lua_pushnil(L);
    while (lua_next(L, element) != 0) {
        LUATYPE keyType = lua::luaType(L, -2);
        LUATYPE valueType = lua::luaType(L, -1);
        if (keyType != LUATYPE::TSTRING || valueType != LUATYPE::TSTRING)
            throw brimvane::UserError("Table keys/values are not strings: (" + lua::showLuaType(keyType) + "," +
                                 lua::showLuaType(valueType) + ")");
        // Both are real strings here, so reading them changes nothing that
        // the walk depends on.
        std::string name = lua::toByteString(L, -2);
        if (name == "key") key = lua::toByteString(L, -1);
        if (name == "value") value = lua::toByteString(L, -1);
        // Pops the value but leaves the key, from which lua_next continues.
        lua_pop(L, 1);
    }
    // Tests presence, not content: an empty string is a valid key or value.
    if (!key || !value) throw brimvane::UserError("key or value missing from param table");
    return {std::move(*key), std::move(*value)};
}

}  // namespace

void ensureStack(lua_State* L, int slots) {
    if (!lua::checkStack(L, slots)) throw brimvane::InternalError("Lua stack overflow");
}

void pushStringList(lua_State* L, const std::vector<std::string>& texts) {
    ensureStack(L, 2);
    lua_createtable(L, sizeHint(texts.size()), 0);
    int i = 0;
    for (const std::string& text : texts) {
        lua::pushString(L, text);
        // Stores the text in the table beneath it and pops it, so two slots suffice for a list of
        // any length.
        lua_rawseti(L, -2, ++i);
    }
}

void pushStringMap(lua_State* L, const std::vector<std::pair<std::string, std::string>>& pairs) {
    ensureStack(L, 3);
    lua_createtable(L, 0, sizeHint(pairs.size()));
    for (const auto& [name, value] : pairs) {
        lua::pushString(L, name);
        lua::pushString(L, value);
        lua_rawset(L, -3);
    }
}

void pushJsonValue(lua_State* L, const brimvane::Json& value) {
    StackRestore restore(L);
    // Enough for a plain value; containers reserve their own room.
    ensureStack(L, 1);
    pushJson(L, value, 0);
    // Reached only if nothing threw; otherwise the half-built tables are dropped.
    restore.keep();
}

brimvane::Params readParamTable(lua_State* L, int index) {
    // Resolved before anything is pushed, as the loop needs the same table while the stack
    // changes.
    int table = absoluteIndex(L, index);
    if (!lua_istable(L, table)) throw brimvane::InternalError("readParamTable: not a table");
    StackRestore restore(L);
    ensureStack(L, 4);
    brimvane::Params params;
    for (int i = 1;; ++i) {
        lua_rawgeti(L, table, i);
        LUATYPE type = lua::luaType(L, -1);
        // The nil is still on the stack and is removed by restore. A gap ends the list: with
        // elements 1 and 3 set, only 1 is read.
        if (type == LUATYPE::TNIL) break;
        if (type != LUATYPE::TTABLE) throw brimvane::UserError("Wrong types for params table");
        params.push_back(readParamElement(L, lua_gettop(L)));
        lua_pop(L, 1);
    }
    return params;
}

}  // namespace brimvane
