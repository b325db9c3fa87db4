/*
 * Checks how the game's JSON becomes facts, counts and item answers, and how each kind of bad
 * input fails. The first tests call the readers directly on literal texts. Those built on the
 * GameApi fixture set up a fake server's answers, call the API through a fake session, and often
 * check the requests the server received as well. The session keeps its status reading between
 * calls, so a test that changes the server's status midway must also give the session a new cell
 * or send a refreshing request.
 */
#include "game/api.h"

#include <gtest/gtest.h>

#include "core/console.h"
#include "game/upstream.h"
#include "support/fake_game_server.h"
#include "support/fake_game_session.h"

namespace {

// The argument goes in as raw JSON, so a case can supply any kind of value, quotes included. The
// other members stay fixed and readable.
std::string statusWith(const std::string& turnsplayedJson) {
    return R"({"status":{"name":"Bob","turnsplayed":)" + turnsplayedJson +
           R"(,"ascensions":0,"daysthisrun":3,"pwd":"abc"},"inventory":{}})";
}

// Catches InternalError alone; any other exception escapes and fails the test. The text "no
// failure" matches none of the expected messages, so a missing exception shows up in the
// comparison.
template <class F>
std::string internalErrorOf(F&& f) {
    try {
        f();
    } catch (const brimvane::InternalError& e) {
        return e.message();
    }
    return "no failure";
}

// ---- the whole-number rule and byte-safe JSON (no server needed) -----------

TEST(ApiNumbers, WholeNumberTableOfTheStatus) {
    // The large numbers take different paths: 9223372036854775808 is one above the signed maximum
    // and is refused as an unsigned integer, while 18446744073709551616 no longer fits 64 bits, is
    // read as a double and fails the range check there.
    struct Case {
        std::string json;
        std::optional<int64_t> expected;  // nothing: the field's use fails
    } cases[] = {
        {"1234", 1234},
        {"\"1234\"", 1234},
        {"1234.5", 1234},
        {"1235.5", 1236},
        {"-2.5", -2},
        {"1234.4999", 1234},
        {"null", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"1e300", std::nullopt},
        {"-1e300", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"true", std::nullopt},
        {"false", std::nullopt},
        {"[]", std::nullopt},
        {"{}", std::nullopt},
        {"\"12x\"", std::nullopt},
        {"\"\"", std::nullopt},
        {"\"99999999999999999999\"", std::nullopt},
    };
    for (const auto& c : cases) {
        brimvane::ApiInfo info = brimvane::apiInfoFromStatus(statusWith(c.json));
        // Checked for every case, to show that a bad "turnsplayed" neither stops the reading nor
        // spoils its neighbour.
        EXPECT_EQ(info.daysthisrun.value(), 3) << c.json;
        if (c.expected) {
            EXPECT_EQ(info.turnsplayed.value(), *c.expected) << c.json;
        } else {
            EXPECT_EQ(internalErrorOf([&] { (void)info.turnsplayed.value(); }), "Error parsing API number turnsplayed")
                << c.json;
        }
    }
}

TEST(ApiNumbers, AscensionIsAscensionsPlusOne) {
    auto info = brimvane::apiInfoFromStatus(statusWith("1"));
    EXPECT_EQ(info.ascension.value(), 1);
    EXPECT_EQ(info.name, "Bob");
    std::string joined = "chat-" + info.name + ".state";
    EXPECT_EQ(joined, "chat-Bob.state");
    // Adding 1 to this value would overflow, so the field holds a failure instead. The message
    // names the JSON member "ascensions", not the field `ascension`.
    auto top = brimvane::apiInfoFromStatus(R"({"status":{"ascensions":9223372036854775807}})");
    EXPECT_EQ(internalErrorOf([&] { (void)top.ascension.value(); }), "Error parsing API number ascensions");
}

TEST(ApiNumbers, MissingMembersFailOnlyTheirOwnUse) {
    auto noPwd = brimvane::apiInfoFromStatus(R"({"status":{"name":"Bob","turnsplayed":5,"ascensions":2,"daysthisrun":1}})");
    EXPECT_EQ(noPwd.name.value(), "Bob");
    EXPECT_EQ(noPwd.turnsplayed.value(), 5);
    EXPECT_EQ(noPwd.ascension.value(), 3);
    EXPECT_EQ(noPwd.daysthisrun.value(), 1);
    EXPECT_EQ(internalErrorOf([&] { (void)noPwd.pwd.value(); }), "Error parsing API text pwd");

    // A number is not turned into text. The failure is raised by the conversion to std::string,
    // without a call to value().
    auto numberName = brimvane::apiInfoFromStatus(R"({"status":{"name":12}})");
    EXPECT_EQ(internalErrorOf([&] { std::string n = numberName.name; }), "Error parsing API text name");

    auto noStatus = brimvane::apiInfoFromStatus(R"({"inventory":{}})");
    EXPECT_EQ(internalErrorOf([&] { (void)noStatus.name.value(); }), "Error parsing API text name");
    EXPECT_EQ(internalErrorOf([&] { (void)noStatus.daysthisrun.value(); }), "Error parsing API number daysthisrun");

    // Here the call itself throws, unlike above: without a JSON object there is nothing to hold
    // separate fields.
    EXPECT_THROW(brimvane::apiInfoFromStatus("<html>not json</html>"), brimvane::InternalError);
    EXPECT_THROW(brimvane::apiInfoFromStatus("[1,2]"), brimvane::InternalError);
}

TEST(JsonBytes, BytesThatAreNotUtf8ReadAndWriteBackUnchanged) {
    // The bytes 0xE9, 0xFF and 0x80 are not valid UTF-8 where they stand. The text has no spaces
    // between its tokens because dumpJsonBytes writes compact JSON and the last check compares
    // whole texts.
    std::string text = std::string("{\"na\xe9me\":\"caf\xe9 \xff\xfe\",\"list\":[\"\x80\",1,2.5,null,true]}");
    auto parsed = brimvane::parseJsonBytes(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["na\xe9me"].get<std::string>(), "caf\xe9 \xff\xfe");
    EXPECT_EQ((*parsed)["list"][0].get<std::string>(), "\x80");
    EXPECT_EQ(brimvane::dumpJsonBytes(*parsed), text);
}

TEST(JsonBytes, EscapesBecomeBytesAndMemberOrderIsKept) {
    auto parsed = brimvane::parseJsonBytes(R"({"z":"\u00e9","a":"\u2013","m":"\n"})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["z"].get<std::string>(), "\xe9");
    EXPECT_EQ((*parsed)["a"].get<std::string>(), "\xe2\x80\x93");
    EXPECT_EQ(brimvane::dumpJsonBytes(*parsed), "{\"z\":\"\xe9\",\"a\":\"\xe2\x80\x93\",\"m\":\"\\n\"}");
}

TEST(JsonBytes, NonJsonAndRunawayNestingAreNotJson) {
    EXPECT_FALSE(brimvane::parseJsonBytes("<html>"));
    EXPECT_FALSE(brimvane::parseJsonBytes("{\"a\":1"));
    EXPECT_FALSE(brimvane::parseJsonBytes(std::string(100000, '[') + std::string(100000, ']')));
    EXPECT_TRUE(brimvane::parseJsonBytes("[[[[1]]]]"));
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The limit itself is still accepted and one level more is refused, which pins the comparison
    // in nestedTooDeep to "greater than".
    EXPECT_TRUE(brimvane::parseJsonBytes(nested(brimvane::kMaxReadNesting)));
    EXPECT_FALSE(brimvane::parseJsonBytes(nested(brimvane::kMaxReadNesting + 1)));
    EXPECT_TRUE(brimvane::parseJsonBytes("\"[[[[[[\""));
}

TEST(ApiPaths, StatusAndItemPathsCarryTheClientIdentifier) {
    // The version is spelled out here, so a change of the version text must be made in both
    // expected paths too.
    EXPECT_EQ(brimvane::statusApiPath(),
              "/api.php?what=status,inventory&for=brimvane+3.0-prerelease-8-beta+by+Ostrel&format=json");
    EXPECT_EQ(brimvane::itemApiPath(42),
              "/api.php?what=item&for=brimvane+3.0-prerelease-8-beta+by+Ostrel&format=json&id=42");
}

// ---- against the fake game server --------------------------------------------

class GameApi : public ::testing::Test {
protected:
    // The order of these two members matters: the session is built from the server's address, and
    // as the later member it is destroyed first.
    brimvane::testsupport::FakeGameServer server;
    brimvane::testsupport::FakeGameSession session{server.baseUrl()};
};

TEST_F(GameApi, StatusTextIsGivenUnchangedAndReadIntoTheFacts) {
    // The name is pieced together because a raw string literal would keep \xe9 as four characters
    // instead of one byte.
    std::string body = std::string(R"({"status":{"name":"Caf)") + "\xe9" +
                       R"(","turnsplayed":"77","ascensions":"4","daysthisrun":2.5,"pwd":"p"},"inventory":{}})";
    server.setModesText(R"({"status_body":)" + brimvane::testsupport::FakeGameServer::jsonBytes(body) + "}");
    auto ref = session.ref();
    EXPECT_EQ(brimvane::getStatus(ref)->text, body);
    brimvane::ApiInfo info = brimvane::getApiInfo(ref);
    EXPECT_EQ(info.name.value(), "Caf\xe9");
    EXPECT_EQ(info.turnsplayed.value(), 77);
    EXPECT_EQ(info.ascension.value(), 5);
    // 2.5 lies halfway between 2 and 3 and goes to the even one.
    EXPECT_EQ(info.daysthisrun.value(), 2);
    auto requests = server.requestsTo("/api.php");
    ASSERT_EQ(requests.size(), 2u);  // getStatus, then the session's cached status
    EXPECT_EQ(requests[0].pathAndQuery(), brimvane::statusApiPath());
}

TEST_F(GameApi, StatusThatIsNotJsonShowsTheBlockAndFails) {
    server.setModes({{"status_body", "<html>oops</html>"}});
    brimvane::ConsoleCapture console;
    try {
        brimvane::getStatus(session.ref());
        FAIL() << "no failure";
    } catch (const brimvane::ApiPageException& e) {
        EXPECT_STREQ(e.what(), "Error loading API, page returned: <html>oops</html>");
    }
    // The block is printed with a single consoleLine call, so it counts as one line despite its
    // line breaks.
    auto lines = console.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "API status,inventory returned:\n  ===\n\n<html>oops</html>\n\n  ===\n\n");
}

TEST_F(GameApi, NotLoggedInStatusFailsWithNotLoggedIn) {
    server.setModes({{"logged_in", "no"}});
    EXPECT_THROW(brimvane::getStatus(session.ref()), brimvane::NotLoggedInException);
    EXPECT_THROW(brimvane::getApiInfo(session.ref()), brimvane::NotLoggedInException);
}

TEST_F(GameApi, InventoryCountsKeepMemberOrder) {
    struct Case {
        std::string inventory;
        std::vector<std::pair<int64_t, int64_t>> counts;
    } cases[] = {
        {R"({"10":3,"2":"5","7":1.0})", {{10, 3}, {2, 5}, {7, 1}}},
        {"{}", {}},
        {"[]", {}},
    };
    for (const auto& c : cases) {
        // Without a new cell, the reading cached for the previous case would be served again and
        // this case's inventory never fetched.
        session.data().statusCell.set(std::make_shared<brimvane::StatusCell>());
        server.setModes({{"inventory_raw", c.inventory}});
        EXPECT_EQ(brimvane::getInventoryCounts(session.ref()), c.counts) << c.inventory;
    }
    session.data().statusCell.set(std::make_shared<brimvane::StatusCell>());
    // The key "x" fails in read_e, which gives a UserError; further down the key is good but the
    // value true is neither number nor string, which gives an InternalError.
    server.setModes({{"inventory_raw", R"({"x":1})"}});
    EXPECT_THROW(brimvane::getInventoryCounts(session.ref()), brimvane::UserError);
    session.data().statusCell.set(std::make_shared<brimvane::StatusCell>());
    server.setModes({{"inventory_raw", R"({"1":true})"}});
    EXPECT_THROW(brimvane::getInventoryCounts(session.ref()), brimvane::InternalError);
}

TEST_F(GameApi, StatusAndInventoryObjectsComeFromTheCachedStatus) {
    auto ref = session.ref();
    EXPECT_EQ(brimvane::getCharStatusObj(ref)["name"].get<std::string>(), "Testchar");
    EXPECT_EQ(brimvane::getInventoryObj(ref)["2"].get<std::string>(), "5");
    // Both members come from one reading, so the second call sends nothing.
    EXPECT_EQ(server.requestsTo("/api.php").size(), 1u);
}

TEST_F(GameApi, DayAndAscensionChangesShowAfterTheRefreshingRequest) {
    auto ref = session.ref();
    EXPECT_EQ(brimvane::getApiInfo(ref).daysthisrun.value(), 2);
    // The trailing call runs the returned action, so the page's outcome is in before the facts are
    // read again. Had the old reading stayed in use, the day would still be 2 rather than 3.
    brimvane::pipelinedRequest(ref, brimvane::mkuri("/newday.php"), std::nullopt, true)();
    EXPECT_EQ(brimvane::getApiInfo(ref).daysthisrun.value(), 3);
    brimvane::pipelinedRequest(ref, brimvane::mkuri("/ascend.php"), std::nullopt, true)();
    auto info = brimvane::getApiInfo(ref);
    EXPECT_EQ(info.ascension.value(), 6);
    EXPECT_EQ(info.daysthisrun.value(), 1);
}

TEST_F(GameApi, ItemQuestionIsSentAtOnceAndAnsweredWhenRun) {
    server.setModes({{"items", {{"7", R"({"id":"7","name":"seal tooth"})"}, {"8", "<html>no</html>"}}}});
    auto ref = session.ref();
    auto seven = brimvane::requestItemInfoObj(7, ref);
    auto eight = brimvane::requestItemInfoObj(8, ref);
    EXPECT_EQ(seven()["name"].get<std::string>(), "seal tooth");
    EXPECT_EQ(seven(), seven());
    brimvane::ConsoleCapture console;
    EXPECT_THROW(eight(), brimvane::ApiPageException);
    // The second run must throw again, from the kept outcome; the single console line checked next
    // shows that the answer was not handled twice.
    EXPECT_THROW(eight(), brimvane::ApiPageException);
    ASSERT_EQ(console.lines().size(), 1u);
    EXPECT_EQ(console.lines()[0], "API item returned:\n  ===\n\n<html>no</html>\n\n  ===\n\n");
    auto requests = server.requestsTo("/api.php");
    // Two requests for all the runs above, in the order the questions were asked: running an
    // action never sends its question again.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].pathAndQuery(), brimvane::itemApiPath(7));
    EXPECT_EQ(requests[1].pathAndQuery(), brimvane::itemApiPath(8));
}

}  // namespace
