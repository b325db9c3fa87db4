// The chat road.
#include "server/proxy_chat.h"

#include "core/console.h"
#include "server/answers.h"
#include "server/proxy_context.h"
#include "server/proxy_page.h"
#include "server/proxy_pipeline.h"
#include "scripts/script_points.h"

namespace brimvane {

namespace {

// The script gets both the requested uri and the one the page reports. When it fails, the fetched
// page is returned as it came, so the messages still reach the browser.
std::string rewrittenChatMessages(const brimvane::RefType& ref, const brimvane::Uri& uri, const brimvane::LoadedPage& fetched,
                                  const brimvane::OptParams& fields) {
    auto result = installedScripts()->runChatScript(ref, uri, fetched.uri, fetched.page,
                                                    pageScriptParams(uri, fetched.uri, fields));
    if (auto* failure = std::get_if<ScriptFailure>(&result)) {
        consoleLine("chat error: " + scriptFailureText(*failure));
        return fetched.page;
    }
    // std::get throws on a variant holding another alternative, so the failure has to be returned
    // first.
    return std::get<std::string>(std::move(result));
}

}  // namespace

// One pass that steps over a broken tag whole: in "a</fon>b" it copies 'a', matches at 1 and goes
// on at 7. An intact "</font>" has 't' where the match needs '>', so it stays.
std::string fixFontTags(const std::string& text) {
    static const std::string broken = "</fon>";
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        // compare stops at the end of the text, so a cut-off "</fo" is unequal and gets copied.
        if (text.compare(at, broken.size(), broken) == 0) {
            out += "</font>";
            at += broken.size();
        } else {
            out += text[at++];
        }
    }
    return out;
}

brimvane::HttpResponse chatHandler(const brimvane::Uri& uri, const brimvane::OptParams& fields, const brimvane::RefType& connectionRef) {
    requireGameServerBase(connectionRef);
    brimvane::RefType ref = makeChatRef(connectionRef);
    brimvane::PageOutcome outcome = brimvane::loadPage(ref, uri, fields);
    brimvane::LoadedPage fetched{brimvane::pageText(outcome), brimvane::pageUri(outcome)};

    std::string body;
    // Only the path is compared, so a query such as "?lasttime=5" changes nothing.
    if (uri.path == "/newchatmessages.php") body = rewrittenChatMessages(ref, uri, fetched, fields);
    else if (uri.path == "/submitnewchat.php") body = fixFontTags(fetched.page);
    else body = fetched.page;
    return headersResponse(std::move(body), {});
}

}  // namespace brimvane
