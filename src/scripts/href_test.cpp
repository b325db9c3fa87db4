/*
 * Calls make_href from Lua code in a real interpreter state and compares the link, or the error
 * text, with what each case expects. The cases are tables of Lua argument text pasted into a call,
 * so quoting and escapes pass through C++ first and Lua second. Refused calls are checked twice,
 * once as the error the script catches and once as the line on the console. The last test calls
 * queryText and pathWithParams directly, without an interpreter.
 */
#include "scripts/href.h"

#include <gtest/gtest.h>

#include "core/console.h"
#include "support/lua_test_helpers.h"

namespace brimvane {
namespace {

using lua::test_helpers::evaluate;
using lua::test_helpers::openedState;
using Values = std::vector<std::string>;

// GoogleTest builds a new fixture for each test, so the state and its make_href global are not
// shared between tests; the cases within one test do share them.
class MakeHrefTest : public ::testing::Test {
protected:
    MakeHrefTest() : state_(openedState()) { registerMakeHref(state_); }
    lua::LuaState state_;
};

TEST_F(MakeHrefTest, BuildsTheLinkOfAPathAndItsParameters) {
    struct Case {
        const char* arguments;
        const char* href;
    };
    // In the "+%\\255" case Lua receives \255 and makes it the single byte 0xFF, expected as
    // "%FF"; a literal "+" must become "%2B" because a plain one stands for a blank. The table
    // whose __index raises "ran" shows that parameters are read without running the script's
    // metamethods.
    const Case cases[] = {
        {"'/inventory.php'", "/inventory.php"},
        {"'/inventory.php', nil", "/inventory.php"},
        {"'/a.php', {{key='a', value='1'}, {key='b', value='x y'}}", "/a.php?a=1&b=x+y"},
        {"'/a.php', {}", "/a.php?"},
        {"'/a.php', {{key='v', value='[1]'}}", "/a.php?v=%5B1%5D"},
        {"'/a.php', {{key='v', value='x#y'}}", "/a.php?v=x%23y"},
        {"'/a.php', {{key='k&=', value='+%\\255'}}", "/a.php?k%26%3D=%2B%25%FF"},
        {"'/a.php', {{key='p', value='/?:@!$\\'()*,;-._~'}}", "/a.php?p=/?:@!$'()*,;-._~"},
        {"'http://h.example/x/y.php#top'", "http://h.example/x/y.php#top"},
        {"'http://h.example/x/y.php#top', {{key='a', value='1'}}", "/x/y.php?a=1"},
        {"'/a.php', setmetatable({}, {__index = function() error('ran') end})", "/a.php?"},
        // A path beginning "//" stays a path on the game server, never a host.
        {"'http://game.example//evil.test/p', {{key='a', value='b'}}", "/evil.test/p?a=b"},
        {"'////', {}", "/?"},
        {"'///a.php', {{key='a', value='1'}}", "/a.php?a=1"},
    };
    // The comparison is with a list of one value, so a second result from make_href would fail the
    // case as well.
    for (const Case& c : cases)
        EXPECT_EQ(evaluate(state_, std::string("return make_href(") + c.arguments + ")"), Values{c.href})
            << c.arguments;
}

TEST_F(MakeHrefTest, RefusesWhatCannotBeALinkWithItsMessage) {
    struct Case {
        const char* arguments;
        std::string message;
    };
    // The query cases end in the bare URL, while "/a b.php", which does not parse at all, is shown
    // in quotes. The last two cases fail while the parameter table is read.
    const Case cases[] = {
        {"", "Not enough parameters to make_href"},
        {"{}", "Wrong parameters to make_href"},
        {"nil, nil", "Wrong parameters to make_href"},
        {"'/a.php', 5", "make_href parameter 2 is not a table"},
        {"'/a.php', 'x'", "make_href parameter 2 is not a table"},
        {"'/a.php?which=2'", "make_href error: unknown url /a.php?which=2"},
        {"'/a.php?'", "make_href error: unknown url /a.php?"},
        {"'/a.php?x', {}", "make_href error: unknown url /a.php?x"},
        {"'inventory.php'", "make_href error: unknown url inventory.php"},
        {"'http://h.example'", "make_href error: unknown url http://h.example"},
        {"'/a b.php'", "make_href error: unknown url \"/a b.php\""},
        {"'/a.php', {{key='a', value=1}}", "Table keys/values are not strings: (TSTRING,TNUMBER)"},
        {"'/a.php', {'a'}", "Wrong types for params table"},
    };
    for (const Case& c : cases) {
        ConsoleCapture console;
        std::string error = "user error (" + c.message + ")";
        // pcall returns false and then the error, and select(2, ...) keeps the error. The comma is
        // added only when there are arguments, since "pcall(make_href, )" would not compile.
        EXPECT_EQ(evaluate(state_, std::string("return select(2, pcall(make_href") + (*c.arguments ? ", " : "") +
                                       c.arguments + "))"),
                  Values{error})
            << c.arguments;
        EXPECT_EQ(console.lines(), Values{"lua error in make_href: " + error});
    }
}

TEST(QueryText, EncodesEveryPairInOrder) {
    // An empty name with an empty value still yields its "=", which gives the "&=&" in the middle.
    EXPECT_EQ(pathWithParams("/p.php", {{"a b", "c&d"}, {"", ""}, {"e", "#[]"}}), "/p.php?a+b=c%26d&=&e=%23%5B%5D");
    EXPECT_EQ(queryText({}), "");
    EXPECT_EQ(pathWithParams("//evil.test/p", {{"a", "b"}}), "/evil.test/p?a=b");
}

}  // namespace
}  // namespace brimvane
