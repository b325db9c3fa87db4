/*
 * Checks the digest against fixed MD5 values, then the session key drawn from cookie texts,
 * including those that must give no key.
 */
#include "core/session_key.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brimvane {
namespace {

using namespace std::string_literals;

TEST(Md5Hex, GivesLowerCaseDigestsOfTheBytes) {
    EXPECT_EQ(md5hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // The s suffix keeps the NUL, so three bytes are hashed: ff, 00 and 61.
    EXPECT_EQ(md5hex("\xff\0a"s), "310e56cdb9dccaf757dbcab30054500e");
}

TEST(GetSessid, HashesTheOneLowerCasePhpSessionId) {
    const std::string ab12 = "749d7048edd2de31c2c7a88d4d196254";  // md5 of "ab12"
    EXPECT_EQ(md5hex("ab12"), ab12);
    EXPECT_EQ(get_sessid("PHPSESSID=ab12; appserver=www7"s), ab12);
    EXPECT_EQ(get_sessid("other=1; PHPSESSID=ab12"s), ab12);
    EXPECT_EQ(get_sessid("PHPSESSID=AB12"s), std::nullopt);
    // Two matches make the value ambiguous, so neither is used.
    EXPECT_EQ(get_sessid("PHPSESSID=ab12; PHPSESSID=cd34"s), std::nullopt);
    EXPECT_EQ(get_sessid("appserver=www7"s), std::nullopt);
    EXPECT_EQ(get_sessid(""s), std::nullopt);
    EXPECT_EQ(get_sessid(std::nullopt), std::nullopt);
    // The thread's remembered cookie has changed since the first question, so the key is worked
    // out anew and must come out the same.
    EXPECT_EQ(get_sessid("PHPSESSID=ab12; appserver=www7"s), ab12) << "asked again after others";
}

}  // namespace
}  // namespace brimvane
