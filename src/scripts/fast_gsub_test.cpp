// The fast string.gsub gives exactly what the library's gsub gives: the same
// results, counts and errors, over random subjects, patterns, replacements
// and counts, embedded NULs and the replacement escapes included. Errors are
// compared from Lua callers, byte for byte: the caller's position and the
// function's name (and a method call's argument number) are part of them.
#include "scripts/fast_gsub.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

namespace {

struct LuaCloser {
    void operator()(lua_State* L) const { lua_close(L); }
};
using Lua = std::unique_ptr<lua_State, LuaCloser>;

Lua interpreterWithBothGsubs() {
    Lua L{luaL_newstate()};
    luaL_openlibs(L.get());
    lua_getglobal(L.get(), "string");
    lua_getfield(L.get(), -1, "gsub");
    lua_setglobal(L.get(), "library_gsub");
    installFastGsub(L.get());
    lua_getfield(L.get(), -1, "gsub");
    lua_setglobal(L.get(), "fast_gsub");
    lua_pop(L.get(), 1);
    return L;
}

// Runs a chunk named "t" (an error raised on its line n begins "t:n:") that
// returns one text: empty when all went well.
std::string run(lua_State* L, const std::string& chunk) {
    if (luaL_loadbuffer(L, chunk.data(), chunk.size(), "=t") != 0 || lua_pcall(L, 0, 1, 0) != 0)
        return std::string("chunk failed: ") + lua_tostring(L, -1);
    std::string result = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
    lua_settop(L, 0);
    return result;
}

// callDiffers(caller, ...) runs the same Lua caller once with the library's
// gsub as string.gsub and once with the fast one, and says how the outcomes
// differ; differs(...) does that for each of gsubCallers (a field call, a
// method call and a call that is not a tail call) with the same arguments.
const char* kCompare = R"(
local function pack(...) return {n = select("#", ...), ...} end
local function outcome(gsub, caller, ...)
  string.gsub = gsub
  local r = pack(pcall(caller, ...))
  string.gsub = fast_gsub
  local parts = {}
  for i = 1, r.n do parts[i] = type(r[i]) .. ":" .. tostring(r[i]) end
  return table.concat(parts, "|")
end
function callDiffers(caller, ...)
  local a, b = outcome(library_gsub, caller, ...), outcome(fast_gsub, caller, ...)
  if a ~= b then return a .. " ~= " .. b end
end
gsubCallers = {
  function(...) return string.gsub(...) end,
  function(s, ...) return s:gsub(...) end,
  function(...) local r, n = string.gsub(...) return r, n end,
}
function differs(...)
  for _, caller in ipairs(gsubCallers) do
    local d = callDiffers(caller, ...)
    if d then return d end
  end
end
)";

TEST(FastGsub, MatchesTheLibraryOnChosenCases) {
    Lua L = interpreterWithBothGsubs();
    // This defines the global `differs`, which the cases below call, so it has to run first in
    // each interpreter. It compares the types and texts of pcall's first three results (success
    // flag, text or error, replacement count) and also the number of results.
    ASSERT_EQ(run(L.get(), kCompare), "");
    // Each case is Lua source in a raw string, so escapes such as \0 reach Lua unexpanded. The
    // delimiter x is needed where the Lua text itself holds a bracket followed by a quote, which
    // would end a plain raw string. Among the cases, "aaaa" with "aa" to "b" gives "bb" and 2, or
    // "baa" and 1 under a limit of 1, and "%1" without captures stands for the whole match.
    const char* cases[] = {
        R"(return differs("hello world", "o", "0"))",
        R"(return differs("hello world", "z", "0"))",
        R"(return differs("hello world", "o", "<%0%1>"))",
        R"(return differs("hello world", "o", "%%"))",
        R"(return differs("hello world", "o", "%2"))",
        R"(return differs("hello world", "o", "x%"))",
        R"(return differs("hello world", "o", "%a%"))",
        R"(return differs("aaaa", "aa", "b"))",
        R"(return differs("aaaa", "aa", "b", 1))",
        R"(return differs("aaaa", "a", "b", 0))",
        R"(return differs("aaaa", "a", "b", -3))",
        R"(return differs("aaaa", "a", "b", 2.7))",
        R"(return differs("aaaa", "a", "b", -0.5))",
        R"(return differs("aaaa", "a", "b", "2"))",
        R"(return differs("aaaa", "a", "b", 1e12))",
        R"(return differs("aaaa", "a", "b", nil))",
        R"(return differs("a\0b\0c", "\0", "-"))",
        R"(return differs("a\0b\0c", "b\0", "-"))",
        R"(return differs("abc", "", "-"))",
        R"x(return differs("a)b", ")", "x"))x",
        R"x(return differs("", "a)", "x"))x",
        R"(return differs("abc", "b", {b = "x"}))",
        R"(return differs("abc", "b", function() return "y" end))",
        R"(return differs("abc", "b"))",
        R"(return differs(123, "2", "x"))",
        R"(return differs("a.c", ".", "x"))",
        R"(return differs("a]c", "]", "x"))",
        R"(return differs("x^y", "^", "x"))",
        R"(return differs("", "a", "b"))",
        R"(return differs("abc", "abcd", "b"))",
    };
    for (const char* chunk : cases) EXPECT_EQ(run(L.get(), chunk), "") << chunk;
}

// The library's errors come from its argument checks, its pattern reader,
// the replacement and the callbacks, and name the calling line and the
// function as the call wrote it.
TEST(FastGsub, MatchesTheLibraryErrorsFromLuaCallers) {
    Lua L = interpreterWithBothGsubs();
    ASSERT_EQ(run(L.get(), kCompare), "");
    const char* calls[] = {
        "('x'):gsub('a', true)",
        "('abc'):gsub('b', '%2')",
        "string.gsub('x', 'a', true)",
        "('x'):gsub()",
        "('x'):gsub('a')",
        "string.gsub()",
        "string.gsub(nil, 'a', 'b')",
        "string.gsub({}, 'a', 'b')",
        "string.gsub('x', {}, 'b')",
        "string.gsub('x', 'x', nil)",
        "('x'):gsub('x', 'y', 'z')",
        "('x'):gsub('x', 'y', {})",
        "string.gsub('x', 'x', 'y', true)",
        "('xx'):gsub('x', 'y', '1')",
        "('aaa'):gsub('a', 'b', 2^40)",
        "('x'):gsub('(', 'y')",
        "('x'):gsub('%', 'y')",
        "('x'):gsub('[a', 'y')",
        "('x'):gsub('%1', 'y')",
        "('x'):gsub('x)', 'y')",
        "('x'):gsub('%f', 'y')",
        "('x'):gsub('%b', 'y')",
        "('abc'):gsub('(b)', '%2')",
        "('abc'):gsub('b', '%9')",
        "('abc'):gsub('b', 'x%')",
        "('abc'):gsub('b', {b = {}})",
        "('abc'):gsub('b', function() return true end)",
        "('abc'):gsub('b', function() error('in the replacement') end)",
        "('abc'):gsub('b', setmetatable({}, {__index = function() error('in the index') end}))",
        "setmetatable({}, {__index = string}):gsub('a', 'b')",
        "(function() local g = string.gsub return g('x', 'a', true) end)()",
        "pcall(string.gsub, 'x', 'a', true)",
        "('hello'):gsub('l', 'L', 1)",
        "('a.b'):gsub('.', '%0%0')",
    };
    for (const char* call : calls) {
        std::string chunk = std::string("return callDiffers(function() return ") + call + " end) or ''";
        EXPECT_EQ(run(L.get(), chunk), "") << call;
    }
}

// What stock Lua 5.1 says for calls inside a Lua function of a chunk named t.
TEST(FastGsub, ErrorsNameTheScriptsLineAndTheFunction) {
    Lua L = interpreterWithBothGsubs();
    const std::string chunk =
        "local a = select(2, pcall(function() return ('x'):gsub('a', true) end))\n"
        "local b = select(2, pcall(function() return ('abc'):gsub('b', '%2') end))\n"
        "local c = select(2, pcall(function() return string.gsub('x', 'a', true) end))\n"
        "return a .. '|' .. b .. '|' .. c";
    for (const char* gsub : {"library_gsub", "fast_gsub"}) {
        ASSERT_EQ(run(L.get(), std::string("string.gsub = ") + gsub), "");
        EXPECT_EQ(run(L.get(), chunk),
                  "t:1: bad argument #2 to 'gsub' (string/function/table expected)|"
                  "t:2: invalid capture index|"
                  "t:3: bad argument #3 to 'gsub' (string/function/table expected)")
            << gsub;
    }
}

TEST(FastGsub, MatchesTheLibraryOnRandomCases) {
    Lua L = interpreterWithBothGsubs();
    ASSERT_EQ(run(L.get(), kCompare), "");
    const char* chunk = R"lua(
math.randomseed(20261226)
local alphabet = {"a", "b", "ab", "%", "\0", "0", "1", "2", "[", "]", ")", ".", "x", " ", "\255"}
local function text(maxParts)
  local parts = {}
  for i = 1, math.random(0, maxParts) do parts[i] = alphabet[math.random(#alphabet)] end
  return table.concat(parts)
end
local counts = {nil, 0, 1, 2, 3, -1, 1.5, 100}
for i = 1, 20000 do
  local subject, pattern, repl = text(12), text(3), text(4)
  local which = math.random(0, #counts)
  local caller = gsubCallers[math.random(#gsubCallers)]
  local d
  if which == 0 then
    d = callDiffers(caller, subject, pattern, repl)
  else
    d = callDiffers(caller, subject, pattern, repl, counts[which])
  end
  if d then return string.format("%q %q %q %s: %s", subject, pattern, repl, tostring(counts[which]), d) end
end
return ""
)lua";
    EXPECT_EQ(run(L.get(), chunk), "");
}

// The search looks for the pattern's rarest byte and checks the pattern around
// it, and hands over to memmem when that byte turns out to be common: subjects
// where that byte is everywhere, occurrences at both ends, near-occurrences
// that overlap, the byte first or last in the pattern, and long pages.
TEST(FastGsub, MatchesTheLibraryWhereTheSearchIsTested) {
    Lua L = interpreterWithBothGsubs();
    ASSERT_EQ(run(L.get(), kCompare), "");
    // The page is 450 rows of 69 bytes, 31050 in all. In "aaaaaab" the pattern "aaab" first fits
    // at the fourth byte, after near-occurrences that overlap it. "a_a" over 44 letters joined by
    // "_" matches 22 times, since a match cannot reuse the letter that ended the one before.
    // `false` stands for a left-out count because ipairs would stop at a nil. Reports are cut to
    // 300 bytes, as the subjects are long.
    const char* chunk = R"(
local rep = string.rep
local page = rep('<tr class="row"><td><a href="inv_use.php?which=3">Item</a></td></tr>\n', 450)
local cases = {
  {rep("_a", 20000) .. "_b", "_b"},
  {"_b" .. rep("_a", 9000) .. "_b" .. rep("_a", 9000) .. "_b", "_b"},
  {rep("a_", 15000) .. "ab_" .. rep("a_", 10), "ab_"},
  {rep("aaa_", 8000) .. "aaa_b", "aaa_b"},
  {rep("aaab", 8000) .. "aaaa", "aaaa"},
  {rep("abcdefghijklmnopq_", 2000) .. "abcdefghijklmnopq_Z", "abcdefghijklmnopq_Z"},
  {"aaaaaab", "aaab"},
  {"a_a_a_a" .. rep("_a", 40), "a_a"},
  {rep("a", 30000) .. "b" .. rep("a", 3) .. "b", "aaab"},
  {rep("ab", 10000) .. "abb", "ababb"},
  {"_abc_ab_abc_a", "_abc"},
  {"bc_abc_ab_abc_", "abc_"},
  {"bench_marker" .. page .. "bench_marker", "bench_marker"},
  {page .. "bench_marker_intercept" .. page .. "bench_marker_intercept", "bench_marker_intercept"},
  {page, "bench_marker_intercept"},
  {page, "inv_use"},
}
for _, case in ipairs(cases) do
  for _, repl in ipairs({"", "#", "%0%0"}) do
    for _, count in ipairs({false, 1, 2}) do
      local subject, pattern = case[1], case[2]
      local d
      if count then d = differs(subject, pattern, repl, count) else d = differs(subject, pattern, repl) end
      if d then
        return string.format("%q in %d bytes by %q, count %s: %s", pattern, #subject, repl, tostring(count), d:sub(1, 300))
      end
    end
  end
end
return ""
)";
    EXPECT_EQ(run(L.get(), chunk), "");
}

TEST(FastGsub, MethodCallsOnStringsUseIt) {
    Lua L = interpreterWithBothGsubs();
    // The inequality matters as much as the result: were string.gsub still the library's function,
    // the other tests would compare it with itself.
    EXPECT_EQ(run(L.get(), R"(return tostring(("a-b"):gsub("-", "+") == "a+b" and string.gsub ~= library_gsub))"),
              "true");
}

}  // namespace
