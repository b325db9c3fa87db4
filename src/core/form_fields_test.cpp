#include "core/form_fields.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/uri.h"

namespace brimvane {
namespace {

TEST(UriParams, DecodesTheQueryAsFormFields) {
    EXPECT_EQ(uriParams(mkuri("/inventory.php")), std::nullopt);
    EXPECT_EQ(uriParams(mkuri("/inventory.php?")), Params{});
    EXPECT_EQ(uriParams(mkuri("/x.php?a=1&b=two+words")), (Params{{"a", "1"}, {"b", "two words"}}));
    EXPECT_EQ(uriParams(mkuri("/x.php?q=%41%2b%2B%e9&q=2&flag")),
              (Params{{"q", "A++\xe9"}, {"q", "2"}, {"flag", ""}}));
    EXPECT_EQ(uriParams(mkuri("/x.php?a=1#b=2")), (Params{{"a", "1"}}));
}

TEST(FormFields, KeepBrokenEscapesAsTheyAre) {
    EXPECT_EQ(decodeFormFields("a=%zz&b=%4&c=%&d=1%2"), (Params{{"a", "%zz"}, {"b", "%4"}, {"c", "%"}, {"d", "1%2"}}));
    EXPECT_EQ(decodeFormFields("&&x=a=b&"), (Params{{"x", "a=b"}}));
    EXPECT_EQ(decodeFormFields(""), Params{});
}

TEST(LookupParam, TakesTheFirstPairWithTheName) {
    Params params{{"pwd", "query"}, {"which", ""}, {"pwd", "form"}};
    EXPECT_EQ(lookupParam(params, "pwd"), std::optional<std::string>("query"));
    EXPECT_EQ(lookupParam(params, "which"), std::optional<std::string>(""));
    EXPECT_EQ(lookupParam(params, "Pwd"), std::nullopt);
}

}  // namespace
}  // namespace brimvane
