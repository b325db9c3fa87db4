/*
 * Checks that masking hides the values of secret fields and changes nothing else, and that
 * captures collect lines in place of the output streams. The masking tests compare whole results,
 * so a lost separator or a changed neighbouring field fails them as surely as a value left
 * readable. The capture test relies on lines being written while a capture is alive.
 */
#include "core/console.h"

#include <gtest/gtest.h>

#include "core/params.h"
#include "core/uri.h"

namespace brimvane {
namespace {

const std::string kMask(kSecretMask);

TEST(MaskSecrets, HidesEveryPasswordAndFormPasswordValueOnly) {
    // An empty password is masked too, so the output does not tell that it was empty, while
    // "Password" stays readable because names compare case by case.
    brimvane::Params fields = {{"loginname", "hero"}, {"password", "hunter2"}, {"password", ""}, {"Password", "x"},
                          {"pwd", "0123abcd"}};
    EXPECT_EQ(maskSecrets(fields), (brimvane::Params{{"loginname", "hero"}, {"password", kMask}, {"password", kMask},
                                                {"Password", "x"}, {"pwd", kMask}}));
    EXPECT_EQ(maskSecrets(brimvane::OptParams()), std::nullopt);
    EXPECT_EQ(kMask.find("hunter2"), std::string::npos);
}

TEST(MaskedUriText, HidesPasswordQueryValuesAndKeepsTheRestOfTheText) {
    struct Case {
        std::string uri, expected;
    };
    // An escaped name is decoded only for the comparison and keeps its spelling. A "password"
    // without '=' has no value to mask, and longer names that merely contain the word do not
    // match.
    const std::vector<Case> cases = {
        {"http://h/login.php?loginname=hero&password=hunter2&secure=1",
         "http://h/login.php?loginname=hero&password=" + kMask + "&secure=1"},
        {"/login.php?pass%77ord=hunter2", "/login.php?pass%77ord=" + kMask},
        {"/login.php?password=a&password=b#f", "/login.php?password=" + kMask + "&password=" + kMask + "#f"},
        {"/x.php?&a=1&&password&", "/x.php?&a=1&&password&"},
        {"/x.php?passwords=1&mypassword=2", "/x.php?passwords=1&mypassword=2"},
        {"/x.php?", "/x.php?"},
        {"/submitnewchat.php?pwd=0123abcd&graf=hi", "/submitnewchat.php?pwd=" + kMask + "&graf=hi"},
        {"/x.php", "/x.php"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(maskedUriText(brimvane::mkuri(c.uri)), c.expected);
    }
}

TEST(MaskedReferenceText, MasksTextsThatDoNotParseAsUris) {
    // The space inside the query is copied through, since this function works on the raw text and
    // needs no parsed Uri.
    EXPECT_EQ(maskedReferenceText("/main.php?q=a b&pwd=secret#x"), "/main.php?q=a b&pwd=" + kMask + "#x");
    EXPECT_EQ(maskedReferenceText("no query at all"), "no query at all");
}

TEST(ConsoleCapture, NestedCapturesEachKeepTheirOwnLines) {
    ConsoleCapture outer;
    consoleLine("one");
    {
        ConsoleCapture inner;
        consoleLine("two");
        errorLine("three");
        EXPECT_EQ(inner.lines(), (std::vector<std::string>{"two", "three"}));
    }
    // The inner capture has ended, so the outer one collects again; it never receives the inner
    // one's lines.
    consoleLine("four");
    EXPECT_EQ(outer.lines(), (std::vector<std::string>{"one", "four"}));
    EXPECT_TRUE(outer.contains("fou"));
    EXPECT_FALSE(outer.contains("two"));
}

}  // namespace
}  // namespace brimvane
