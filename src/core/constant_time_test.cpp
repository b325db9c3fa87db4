/*
 * Checks equality over equal texts, differing bytes and differing lengths.
 */
#include "core/constant_time.h"

#include <gtest/gtest.h>

#include <string>

namespace brimvane {
namespace {

using namespace std::string_literals;

TEST(ConstantTimeEquals, IsTrueOnlyForTheSameBytes) {
    EXPECT_TRUE(constantTimeEquals("0123abcd", "0123abcd"));
    EXPECT_TRUE(constantTimeEquals("", ""));
    for (const char* other : {"0123abce", "1123abcd", "0123abc", "0123abcd0", "", "0123ABCD"})
        EXPECT_FALSE(constantTimeEquals(other, "0123abcd")) << other;
    // The s suffix keeps the bytes after the NUL, where these two texts differ.
    EXPECT_FALSE(constantTimeEquals("a\0b"s, "a\0c"s));
}

}  // namespace
}  // namespace brimvane
