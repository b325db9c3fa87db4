#include "game/player_info.h"

#include <gtest/gtest.h>

#include "game/api.h"
#include "support/fake_game_server.h"
#include "support/fake_game_session.h"

namespace {

class PlayerLookup : public ::testing::Test {
protected:
    brimvane::testsupport::FakeGameServer server;
    brimvane::testsupport::FakeGameSession session{server.baseUrl()};
};

TEST_F(PlayerLookup, OneLinkGivesTheIdAndAnyOtherCountGivesNone) {
    struct Case {
        std::vector<std::string> ids;
        std::optional<int64_t> expected;
    } cases[] = {
        {{"1234"}, 1234},
        {{"0042"}, 42},
        {{}, std::nullopt},
        {{"1", "2"}, std::nullopt},
    };
    for (const auto& c : cases) {
        server.setModes({{"whois_ids", c.ids}});
        EXPECT_EQ(brimvane::lookupPlayerId("Some Player", session.ref()), c.expected) << c.ids.size();
    }
}

TEST_F(PlayerLookup, QueryCarriesThePwdAndTheCommandWithBlanksAsPlus) {
    server.setModes({{"status", {{"pwd", "a+b"}}}});
    brimvane::lookupPlayerId("Mr Big&Bad #1", session.ref());
    auto lookups = server.requestsTo("/submitnewchat.php");
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].pathAndQuery(), "/submitnewchat.php?pwd=a%2Bb&graf=/whois+Mr+Big%26Bad+%231");
}

TEST_F(PlayerLookup, StatusAndFetchFailuresReachTheCaller) {
    server.setModes({{"status_omit", {"pwd"}}});
    EXPECT_THROW(brimvane::lookupPlayerId("Bob", session.ref()), brimvane::InternalError);
    server.reset();
    session.data().statusCell.set(std::make_shared<brimvane::StatusCell>());
    server.setModes({{"logged_in", "no"}});
    EXPECT_THROW(brimvane::lookupPlayerId("Bob", session.ref()), brimvane::NotLoggedInException);
}

TEST_F(PlayerLookup, CharpaneTextIsTheRawPage) {
    server.setModesText(R"({"charpane":)" + brimvane::testsupport::FakeGameServer::jsonBytes("<b>HP \xff</b>") + "}");
    EXPECT_EQ(brimvane::getCharpaneText(session.ref()), "<b>HP \xff</b>");
    server.setModes({{"logged_in", "no"}});
    EXPECT_THROW(brimvane::getCharpaneText(session.ref()), brimvane::NotLoggedInException);
}

}  // namespace
