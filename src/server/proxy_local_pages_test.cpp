/*
 * Drives the local pages through the whole proxyHandler against a fake game server and fake
 * scripts. Each request gets a fresh connection context with the same cookie, and the tests rely
 * on these contexts sharing one session's data, so a cache filled through one is seen by the next.
 * One test covers the pwd check in front of a page that changes something, the other the way a
 * script failure travels to the browser and the console.
 */
#include "server/proxy_local_pages.h"

#include <gtest/gtest.h>

#include "core/console.h"
#include "core/request_context.h"
#include "server/error_page.h"
#include "server/proxy_context.h"
#include "server/proxy_pipeline.h"
#include "support/server_pipeline_fixture.h"

namespace brimvane {
namespace {

const std::string kCookie = "PHPSESSID=sessa";
const std::string kPwd = "0123456789abcdef0123456789abcdef";  // the fake game server's

class LocalPages : public servertest::PipelineFixture {
protected:
    brimvane::HttpResponse request(const std::string& target, const brimvane::OptParams& fields = std::nullopt) {
        return proxyHandler(brimvane::mkuri(target), fields, connectionRef(kCookie));
    }
    size_t cachedScripts() {
        return connectionRef(kCookie).sessiondata()->luaCache.with([](auto& cache) { return cache.size(); });
    }
};

TEST_F(LocalPages, ClearingTheScriptCacheEmptiesItOnlyForTheRightPwd) {
    // This request also shows that a missing pwd is refused.
    EXPECT_EQ(request("/custom-clear-lua-script-cache").body, kInvalidPwdText);  // loads the state first
    connectionRef(kCookie).sessiondata()->luaCache.with([](auto& cache) {
        // Null instances are enough, since only the number of entries is checked.
        cache[{"scripts/intercept.lua", 0}] = nullptr;
        cache[{"scripts/printer.lua", 3}] = nullptr;
    });
    EXPECT_EQ(request("/custom-clear-lua-script-cache?pwd=wrong").body, kInvalidPwdText);
    EXPECT_EQ(request("/custom-clear-lua-script-cache", brimvane::Params{{"pwd", ""}}).body, kInvalidPwdText);
    // Both refused requests, one with a wrong pwd and one with an empty pwd, must have left the
    // two entries in place.
    EXPECT_EQ(cachedScripts(), 2u);
    brimvane::HttpResponse cleared = request("/custom-clear-lua-script-cache", brimvane::Params{{"pwd", kPwd}});
    EXPECT_EQ(cleared.code, 200);
    EXPECT_EQ(cleared.body, "Cleared Lua script cache.");
    EXPECT_EQ(cachedScripts(), 0u);
    EXPECT_EQ(scripts_->printerRuns.load(), 0);  // answered directly
}

TEST_F(LocalPages, AutomationScriptGetsTheRequestAndItsFailureShowsEscapedAfterThePrinter) {
    scripts_->printerMark = " [printed]";
    std::string seenType;
    brimvane::Params seenPairs;
    scripts_->intercept = [&](const brimvane::RefType&, const brimvane::Uri& uri, const brimvane::Params& pairs,
                              const std::string& type) {
        seenType = type;
        seenPairs = pairs;
        // A wrong path gives a different failure text, which makes the body comparison below fail.
        if (uri.path != "/brimvane-automation-script") return ScriptResult<InterceptedPage>(ScriptFailure{"?", ""});
        return ScriptResult<InterceptedPage>(ScriptFailure{"bad <b>item</b> & more", "trace"});
    };
    ConsoleCapture console;
    brimvane::HttpResponse answer = request("/brimvane-automation-script?pwd=" + kPwd, brimvane::Params{{"go", "1"}});
    EXPECT_EQ(answer.code, 200);
    EXPECT_EQ(answer.body,
              errorPage("intercept.lua error: bad &lt;b&gt;item&lt;/b&gt; &amp; more\ntrace",
                        kAutomationScriptPlaceholder) +
                  " [printed]");
    // The console shows the tags unescaped, unlike the page.
    EXPECT_TRUE(console.contains("intercept.lua error: bad <b>item</b> & more\ntrace"));
    EXPECT_EQ(seenType, "POST");
    // The pairs from the query come before those from the form.
    EXPECT_EQ(seenPairs, (brimvane::Params{{"pwd", kPwd}, {"go", "1"}}));
    EXPECT_TRUE(game_.requestsTo("/brimvane-automation-script").empty());
}

}  // namespace
}  // namespace brimvane
