// Helpers for the script host's tests: a Lua function that prints any value
// as one comparable text, so a table built by the host can be checked whole.
#pragma once

#include "support/lua_test_helpers.h"

namespace brimvane::test_helpers {

// Defines the global show(v): a table as "{key=value,...}" with its keys
// sorted by their text, nested tables likewise; any other value as
// its type, ":" and tostring(v).
constexpr const char* kShowChunk = R"(
function show(v)
  if type(v) ~= 'table' then return type(v) .. ':' .. tostring(v) end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
  local parts = {}
  for _, k in ipairs(keys) do parts[#parts + 1] = tostring(k) .. '=' .. show(v[k]) end
  return '{' .. table.concat(parts, ',') .. '}'
end)";

// A fresh interpreter with the standard libraries and show().
inline lua::LuaState stateWithShow() {
    lua::LuaState state = lua::test_helpers::openedState();
    lua::test_helpers::evaluate(state, kShowChunk);
    return state;
}

}  // namespace brimvane::test_helpers
