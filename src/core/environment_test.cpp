#include "core/environment.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/test_support.h"

namespace brimvane {
namespace {

TEST(LookupEnv, FindsOnlyTheExactName) {
    testsupport::ScopedEnv set("BRIMVANE_TEST_LOOKUP", "value=with=equals");
    testsupport::ScopedEnv empty("BRIMVANE_TEST_EMPTY", "");
    EXPECT_EQ(lookupEnv("BRIMVANE_TEST_LOOKUP"), "value=with=equals");
    EXPECT_EQ(lookupEnv("BRIMVANE_TEST_EMPTY"), "");
    EXPECT_EQ(lookupEnv("brimvane_test_lookup"), std::nullopt);
    EXPECT_EQ(lookupEnv("BRIMVANE_TEST_LOOKU"), std::nullopt);
}

}  // namespace
}  // namespace brimvane
