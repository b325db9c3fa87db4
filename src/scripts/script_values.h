// Values handed between the host and scripts: text lists, name/value maps and
// JSON values pushed as Lua tables, and the parameter tables scripts pass in.
// Script tables are read raw, so a metatable a script set never runs inside
// host code. Each call works on the caller's interpreter and thread only.
// Failures are exceptions (the raw-function guard turns them into Lua
// errors): brimvane::InternalError when the Lua stack cannot grow or a JSON value
// nests too deeply, brimvane::UserError for a malformed parameter table.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/params.h"
#include "game/api.h"
#include "lua/modded.h"

namespace brimvane {

// Nesting levels of a JSON value that pushJsonValue accepts; deeper values
// fail instead of overflowing the Lua stack or the host's own stack.
inline constexpr int kMaxJsonDepth = 200;

// Makes room for `slots` more values on the Lua stack, or throws
// brimvane::InternalError "Lua stack overflow".
void ensureStack(lua_State* L, int slots);

// Pushes a new table holding the texts at the keys 1..n, in order.
void pushStringList(lua_State* L, const std::vector<std::string>& texts);

// Pushes a new table with one field name -> value per pair; of two pairs
// with one name, the later one's value stays.
void pushStringMap(lua_State* L, const std::vector<std::pair<std::string, std::string>>& pairs);

// Pushes the Lua form of a JSON value: null as nil, booleans, numbers as the
// nearest double, strings as their bytes, arrays as tables keyed 1..n and
// objects as tables keyed by member name (a null element or member leaves its
// key absent). On failure nothing stays pushed.
void pushJsonValue(lua_State* L, const brimvane::Json& value);

// Reads a parameter table, the list {{key=..., value=...}, ...} scripts pass
// to the page and link functions, at stack index `index`, which must hold a
// table. Elements 1, 2, ... are read until the first nil. Each element must
// be a table whose fields all have string keys and string values (numbers do
// not count as strings) and which has the fields "key" and "value"; other
// fields are ignored. Gives the (key, value) pairs in element order. Fails
// with brimvane::UserError "Wrong types for params table", "Table keys/values are
// not strings: (<key type>,<value type>)" or "key or value missing from param
// table". The stack is as before when it returns or throws.
brimvane::Params readParamTable(lua_State* L, int index);

}  // namespace brimvane
