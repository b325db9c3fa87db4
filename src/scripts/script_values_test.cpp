/*
 * Runs the conversions between C++ values and Lua values inside a Lua state: lists, maps and JSON
 * going in, parameter tables coming out. Values built in C++ are pushed and named as globals, then
 * a short Lua chunk inspects them and evaluate gives its results back as texts. Many tests are
 * tables of rows, each spliced into such a chunk as Lua source, so a row has to be valid Lua or
 * JSON after C++ has read its escapes.
 */
#include "scripts/script_values.h"

#include <gtest/gtest.h>

#include "core/console.h"
#include "core/value_text.h"
#include "scripts/raw_functions.h"
#include "support/script_test_helpers.h"

namespace brimvane {
namespace {

using lua::test_helpers::evaluate;
using Values = std::vector<std::string>;


// The test framework builds a new fixture for each test, so a global set by one test, such as
// "long", is not seen by another.
class ScriptValuesTest : public ::testing::Test {
protected:
    ScriptValuesTest() : state_(test_helpers::stateWithShow()) {
        // json(text): the parsed JSON value pushed as a Lua value.
        registerRawFunction(state_, "json", [](lua_State* L) {
            auto value = brimvane::parseJsonBytes(lua::toByteString(L, 1));
            if (!value) throw brimvane::UserError("not JSON");
            pushJsonValue(L, *value);
            return 1;
        });
        // params(t): the parameter table read and printed in the value text form.
        registerRawFunction(state_, "params", [](lua_State* L) {
            lua::pushString(L, brimvane::showValue(readParamTable(L, 1)));
            return 1;
        });
    }
    lua::LuaState state_;
};

TEST_F(ScriptValuesTest, ListsAndMapsBecomeTablesOfTheirTexts) {
    // The length 3 is given because a string built from the bare literal would end at the NUL and
    // hold just "b". The last element is empty to show that it still counts: #list is 3 and
    // list[3] is "", not nil.
    pushStringList(state_, {"a", std::string("b\0c", 3), ""});
    lua::setGlobal(state_, "list");
    // The name "a" comes twice and the later pair wins, so the map shows a as 2. The byte \xFF is
    // not valid UTF-8 on its own and must pass through unchanged.
    pushStringMap(state_, {{"a", "1"}, {"b", "\xFF"}, {"a", "2"}});
    lua::setGlobal(state_, "map");
    pushStringList(state_, {});
    lua::setGlobal(state_, "empty");
    EXPECT_EQ(evaluate(state_, "return #list, list[1], list[2], list[3], show(map), show(empty)"),
              (Values{"3", "a", std::string("b\0c", 3), "", "{a=string:2,b=string:\xFF}", "{}"}));
    // A conversion that left every element on the Lua stack would need 200000 slots here.
    pushStringList(state_, std::vector<std::string>(200000, "x"));
    lua::setGlobal(state_, "long");
    EXPECT_EQ(evaluate(state_, "return #long, long[200000]"), (Values{"200000", "x"}));
}

TEST_F(ScriptValuesTest, JsonValuesBecomeTheirLuaForms) {
    struct Case {
        const char* json;
        const char* shown;
    };
    const Case cases[] = {
        {"1", "number:1"},
        {"-2.5e3", "number:-2500"},
        {"true", "boolean:true"},
        {"null", "nil:nil"},
        {"\"t\\u00e9xt\"", "string:t\xE9xt"},
        {"[]", "{}"},
        {"{}", "{}"},
        {"[1, null, 3]", "{1=number:1,3=number:3}"},
        {"{\"a\": null, \"b\": [\"x\"], \"c\": {\"d\": false}}", "{b={1=string:x},c={d=boolean:false}}"},
        {"{\"k\": 1, \"k\": 2}", "{k=number:2}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(evaluate(state_, std::string("return show(json([==[") + c.json + "]==]))"), Values{c.shown})
            << c.json;
    // The number 18446744073709551615 is 2^64 - 1, which a double cannot hold; the nearest one is
    // 2^64. Likewise 0.1 must round to the same double as Lua's own literal.
    EXPECT_EQ(evaluate(state_, "return tostring(json('0.1') == 0.1) .. tostring(json('18446744073709551615') == 2^64)"),
              Values{"truetrue"});
}

TEST_F(ScriptValuesTest, DeepAndLongJsonValuesDoNotOverflowTheStack) {
    // nested(2) is "[[7]]": the depth counts the arrays, and the 7 lies inside the innermost one.
    auto nested = [](int depth) { return std::string(depth, '[') + "7" + std::string(depth, ']'); };
    lua::pushString(state_, nested(kMaxJsonDepth));
    lua::setGlobal(state_, "deepest");
    lua::pushString(state_, nested(kMaxJsonDepth + 1));
    lua::setGlobal(state_, "tooDeep");
    std::string longArray = "[";
    // Builds [[0],[1],...,[99999]]. Lua counts from 1, so the element at index 100000 holds 99999.
    for (int i = 0; i < 100000; ++i) longArray += (i ? ",[" : "[") + std::to_string(i) + "]";
    lua::pushString(state_, longArray + "]");
    lua::setGlobal(state_, "long");

    // Takes off one table per turn until the number is left, so d ends as the nesting depth.
    EXPECT_EQ(evaluate(state_, "local v = json(deepest) local d = 0 "
                               "while type(v) == 'table' do v = v[1] d = d + 1 end return d, v"),
              (Values{std::to_string(kMaxJsonDepth), "7"}));
    ConsoleCapture console;
    // The message spells out 200, so a change of kMaxJsonDepth needs this text changed too. The
    // next chunk runs on the same state, which shows that it still works after the failure.
    EXPECT_EQ(evaluate(state_, "local ok, e = pcall(json, tooDeep) return tostring(ok), e"),
              (Values{"false", "InternalError \"JSON value nested deeper than 200 levels\""}));
    EXPECT_EQ(evaluate(state_, "local v = json(long) return #v, v[100000][1]"), (Values{"100000", "99999"}));
    // Neither the pushes nor the failed conversion may leave a value behind on the stack.
    EXPECT_EQ(lua::getTop(state_), 0);
}

TEST_F(ScriptValuesTest, ParameterTablesGiveTheirPairsInOrder) {
    struct Case {
        const char* table;
        const char* result;
    };
    // Reading stops at the first missing index. In the third row the nil at 2 ends the list, so
    // {key=1} at 3 is not reached and its number raises no error; in the last row index 1 is
    // missing and the result is empty. The order of the fields does not matter, and an extra field
    // is ignored while its name and value are texts.
    const Case cases[] = {
        {"{}", "[]"},
        {"{{key='a', value='1'}, {value='x y', key='b', note='n'}}", "[(\"a\",\"1\"),(\"b\",\"x y\")]"},
        {"{{key='a', value='1'}, nil, {key=1}}", "[(\"a\",\"1\")]"},
        {"{{key='', value='\\0\\255'}}", "[(\"\",\"\\NUL\\255\")]"},
        {"{[2] = {key='late', value='x'}}", "[]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(evaluate(state_, std::string("return params(") + c.table + ")"), Values{c.result}) << c.table;
}

TEST_F(ScriptValuesTest, MalformedParameterTablesFailWithTheirMessages) {
    struct Case {
        const char* table;
        const char* error;
    };
    // The types in brackets are the field's key, then its value: value=1 gives (TSTRING,TNUMBER),
    // while [1]='x' gives (TNUMBER,TSTRING). An extra field of a wrong type fails the entry even
    // when key and value are good, as f=print shows.
    const Case cases[] = {
        {"{'a'}", "Wrong types for params table"},
        {"{{key='a', value='1'}, 5}", "Wrong types for params table"},
        {"{{key='a', value=1}}", "Table keys/values are not strings: (TSTRING,TNUMBER)"},
        {"{{key='a', value='1', [1]='x'}}", "Table keys/values are not strings: (TNUMBER,TSTRING)"},
        {"{{key='a', value='1', f=print}}", "Table keys/values are not strings: (TSTRING,TFUNCTION)"},
        {"{{key='a'}}", "key or value missing from param table"},
        {"{{value='1'}}", "key or value missing from param table"},
    };
    ConsoleCapture console;
    for (const Case& c : cases)
        EXPECT_EQ(evaluate(state_, std::string("return select(2, pcall(params, ") + c.table + "))"),
                  Values{std::string("user error (") + c.error + ")"})
            << c.table;
}

TEST_F(ScriptValuesTest, MetatablesOnParameterTablesNeverRun) {
    // Every metamethod raises: reading must not reach any of them.
    evaluate(state_, "trap = {__index = function() error('trap ran') end, __len = function() error('trap ran') end, "
                     "__newindex = function() error('trap ran') end}");
    struct Case {
        const char* table;
        const char* result;
    };
    // An ordinary read of a missing field would run __index. The first row has no index 1 and the
    // last has no value, so both must end in their usual result and not in 'trap ran'.
    const Case cases[] = {
        {"setmetatable({}, trap)", "[]"},
        {"setmetatable({{key='a', value='1'}}, trap)", "[(\"a\",\"1\")]"},
        {"{setmetatable({key='a', value='1'}, trap)}", "[(\"a\",\"1\")]"},
        {"{setmetatable({key='a'}, trap)}", "user error (key or value missing from param table)"},
    };
    ConsoleCapture console;
    // The same chunk serves both outcomes: select(2, ...) leaves the result after a success and
    // the message after a failure.
    for (const Case& c : cases)
        EXPECT_EQ(evaluate(state_, std::string("return select(2, pcall(params, ") + c.table + "))"),
                  Values{c.result})
            << c.table;
    // A full collection walks the tables left by the reads, so damage to the state has a chance to
    // show here.
    EXPECT_EQ(evaluate(state_, "collectgarbage() return 'alive'"), Values{"alive"});
}

TEST_F(ScriptValuesTest, LongParameterTablesAreRead) {
    // Gives the number of pairs and the name of the last one. back() needs at least one pair, so
    // this must not be called with an empty table.
    registerRawFunction(state_, "lastParam", [](lua_State* L) {
        brimvane::Params params = readParamTable(L, 1);
        lua_pushinteger(L, static_cast<lua_Integer>(params.size()));
        lua::pushString(L, params.back().first);
        return 2;
    });
    EXPECT_EQ(evaluate(state_, "local t = {} for i = 1, 100000 do t[i] = {key='k' .. i, value='v'} end "
                               "return lastParam(t)"),
              (Values{"100000", "k100000"}));
}

}  // namespace
}  // namespace brimvane
