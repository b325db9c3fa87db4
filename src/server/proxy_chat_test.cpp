/*
 * Checks the chat road in two parts: the font tag repair as a plain string function, then the
 * handler against the pipeline fixture's game server and scripts. Most handler tests call it
 * directly and look at the answer, the script counters, the logs and the console. The last one
 * runs a page request and a chat request on separate threads and uses two promises to force their
 * overlap.
 */
#include "server/proxy_chat.h"

#include <gtest/gtest.h>

namespace brimvane {
namespace {

TEST(ChatRoad, BrokenClosingFontTagsAreRepaired) {
    struct Case {
        std::string in, out;
    };
    // Covers repeated broken tags, an intact tag, two broken tags back to back, a tag cut off by
    // the end of the text, and empty input.
    for (const auto& c : {
             Case{"<font>a</fon><font>b</fon>c</fon>", "<font>a</font><font>b</font>c</font>"},
             Case{"<font>ok</font>", "<font>ok</font>"},
             Case{"</fon></fon>", "</font></font>"},
             Case{"</fo", "</fo"},
             Case{"", ""},
         }) {
        EXPECT_EQ(fixFontTags(c.in), c.out) << c.in;
    }
}

}  // namespace
}  // namespace brimvane

#include <future>
#include <thread>

#include "core/console.h"
#include "core/failures.h"
#include "core/logging.h"
#include "server/proxy_pipeline.h"
#include "support/server_pipeline_fixture.h"

namespace brimvane {
namespace {

using servertest::PipelineFixture;

class ChatRoadTest : public PipelineFixture {
protected:
    // Goes straight to the handler, past the chat queue and its worker, so an exception from the
    // handler reaches the test itself.
    brimvane::HttpResponse chat(const std::string& target) {
        return chatHandler(brimvane::mkuri(target), std::nullopt, connectionRef("PHPSESSID=sessa", true));
    }
};

TEST_F(ChatRoadTest, NewMessagesGoThroughChatLuaWithoutHeadersOrRecords) {
    brimvane::HttpResponse answer = chat("/newchatmessages.php?lasttime=5");
    EXPECT_EQ(answer.code, 200);
    EXPECT_TRUE(answer.headers.empty());
    // "chat:" in front of the page text shows that the script's result was returned and not the
    // fetched page.
    EXPECT_EQ(answer.body, "chat:page /newchatmessages.php");
    // No status refresh, no page processing, no record, no page-road log lines.
    EXPECT_TRUE(game_.requestsTo("/api.php").empty());
    EXPECT_EQ(scripts_->processRuns.load(), 0);
    EXPECT_FALSE(std::filesystem::exists(pageloadDbPath()));
    EXPECT_EQ(logFile(kFilesDownloadedLog), "");
    EXPECT_NE(logFile(kHttpLog).find("/newchatmessages.php?lasttime=5"), std::string::npos);
}

TEST_F(ChatRoadTest, FailingChatLuaLeavesTheMessagesUnchanged) {
    scripts_->chatFailure = ScriptFailure{"bad chat", "tb"};
    ConsoleCapture console;
    EXPECT_EQ(chat("/newchatmessages.php").body, "page /newchatmessages.php");
    // The failure's message and its trace are printed as one text with a line break between them.
    EXPECT_TRUE(console.contains("chat error: bad chat\ntb"));
}

TEST_F(ChatRoadTest, PostedChatLineGetsItsFontTagsRepairedAndOtherPathsPassThrough) {
    // The field decodes to "</fon>"; the repaired tag is expected in the answer right before
    // "</a>".
    brimvane::HttpResponse posted = chat("/submitnewchat.php?graf=%3C/fon%3E");
    EXPECT_NE(posted.body.find("</font></a>"), std::string::npos) << posted.body;
    EXPECT_EQ(posted.body.find("</fon>"), std::string::npos);
    EXPECT_EQ(scripts_->chatRuns.load(), 0);
    EXPECT_EQ(chat("/favicon.ico").body, "page /favicon.ico");
}

TEST_F(ChatRoadTest, FailedChatFetchEscapesTheHandler) {
    // Nothing listens on this port, so the fetch fails on connecting. The handler is called
    // directly because chat() has no parameter for another base.
    std::string base = "http://127.0.0.1:" + std::to_string(servertest::closedPort()) + "/";
    EXPECT_THROW(chatHandler(brimvane::mkuri("/newchatmessages.php"), std::nullopt,
                             connectionRef("PHPSESSID=sessa", true, base)),
                 brimvane::ConnectionException);
}

// A page request whose script is slow does not hold up the session's chat.
TEST_F(ChatRoadTest, ChatIsServedWhileAPageRequestOfTheSameSessionIsBusy) {
    // The lambda below holds its own shares of this state, so it stays valid for as long as the
    // script object keeps it. A promise can be set only once, so just one page request may run
    // through this intercept.
    auto interceptStarted = std::make_shared<std::promise<void>>();
    auto chatDone = std::make_shared<std::promise<void>>();
    auto chatDoneFuture = chatDone->get_future().share();
    scripts_->intercept = [interceptStarted, chatDoneFuture](const brimvane::RefType&, const brimvane::Uri&, const brimvane::Params&,
                                                            const std::string&) {
        interceptStarted->set_value();
        // The bound turns a chat that is held up into the answer "chat waited" and a failed check
        // instead of a test that hangs.
        bool chatFirst = chatDoneFuture.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        return ScriptResult<InterceptedPage>(InterceptedPage{chatFirst ? "chat went first" : "chat waited", brimvane::mkuri("/x")});
    };
    RequestHandler chatRoad = chatHandler;
    auto chatQueue = server_.chatQueue;
    // The queue pointer and the handler are captured by copy, so the worker does not depend on
    // this function's locals.
    brimvane::startThread("test chat worker", [chatQueue, chatRoad] { chatWorker(chatQueue, chatRoad); });

    RequestItem pageItem{brimvane::mkuri("/main.php"), std::nullopt, connectionRef("PHPSESSID=sessa"),
                         brimvane::newResultCell<brimvane::HttpResponse>(), server_.intervalDepth};
    // pageItem is captured by reference and declared earlier, so it outlives the thread: the
    // jthread joins on destruction, also when the assertion below returns early.
    std::jthread pageRequest([&] { servePageRequest(pageItem, proxyHandler, server_.backgroundContext); });
    // The chat request is pushed only once the page is inside its script; sent sooner, it could
    // finish before the page began and prove nothing.
    ASSERT_EQ(interceptStarted->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

    brimvane::RefType chatRef = connectionRef("PHPSESSID=sessa", true);
    RequestItem chatItem{brimvane::mkuri("/newchatmessages.php"), std::nullopt, chatRef,
                         brimvane::newResultCell<brimvane::HttpResponse>(), chatRef.intervalDepth()};
    chatQueue->push(chatItem);
    EXPECT_EQ(chatItem.result->wait().body, "chat:page /newchatmessages.php");
    // Set only after the chat answer has arrived, so "chat went first" means the chat was served
    // while the page was still held.
    chatDone->set_value();
    pageRequest.join();
    EXPECT_EQ(pageItem.result->wait().body, "chat went first");
}

}  // namespace
}  // namespace brimvane
