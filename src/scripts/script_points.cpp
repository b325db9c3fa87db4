// The installed script points and the pass-through scripts.
#include "scripts/script_points.h"

#include "core/form_fields.h"
#include "core/request_context.h"
#include "core/thread_tools.h"

namespace brimvane {

namespace {

// The function-local static is built on first use, and C++ makes that initialization thread-safe.
// The cell starts with the pass-through scripts, so there is an implementation before any install.
brimvane::LockedCell<std::shared_ptr<ScriptPoints>>& installedCell() {
    static brimvane::LockedCell<std::shared_ptr<ScriptPoints>> cell{std::make_shared<PassThroughScripts>()};
    return cell;
}

}  // namespace

// The newline is added even when the traceback is empty, so such a text ends with a line break.
std::string scriptFailureText(const ScriptFailure& failure) { return failure.message + "\n" + failure.traceback; }

std::shared_ptr<ScriptPoints> installedScripts() { return installedCell().get(); }

void installScripts(std::shared_ptr<ScriptPoints> scripts) {
    // Null means going back to the pass-through scripts, which keeps the cell from ever holding a
    // null pointer.
    if (!scripts) scripts = std::make_shared<PassThroughScripts>();
    installedCell().set(std::move(scripts));
}

// With "/a.php?x=1" and the POST pairs x, y, z, one query pair is skipped and y, z remain. A POST
// without fields gives an empty list, which differs from the missing value of other request types.
brimvane::OptParams formFieldsOf(const brimvane::Uri& requested, const brimvane::Params& pairs, const std::string& requestType) {
    if (requestType != "POST") return std::nullopt;
    // If no parameters can be read from the URI the count is 0, and all pairs are taken as form
    // fields.
    size_t queryPairs = brimvane::uriParams(requested).value_or(brimvane::Params{}).size();
    // Without this limit, a URI with more query pairs than the list holds would move the begin
    // iterator past the end.
    if (queryPairs > pairs.size()) queryPairs = pairs.size();
    return brimvane::Params(pairs.begin() + static_cast<std::ptrdiff_t>(queryPairs), pairs.end());
}

ScriptResult<InterceptedPage> PassThroughScripts::runInterceptScript(const brimvane::RefType& ref,
                                                                     const brimvane::Uri& requested,
                                                                     const brimvane::Params& pairs,
                                                                     const std::string& requestType) {
    // The try also covers working out the form fields and reading the outcome, so an exception
    // there becomes a ScriptFailure too, with an empty traceback because no Lua ran.
    try {
        brimvane::PageOutcome outcome = brimvane::loadPage(ref, requested, formFieldsOf(requested, pairs, requestType));
        return InterceptedPage{brimvane::pageText(outcome), brimvane::pageUri(outcome)};
    } catch (...) {
        // A script's failed fetch is a failure of its run, never of the request.
        return ScriptFailure{brimvane::currentExceptionText(), ""};
    }
}

ScriptResult<std::string> PassThroughScripts::runProcessPageScript(const brimvane::RefType&, const brimvane::Uri&,
                                                                   const brimvane::Uri&, const std::string& page,
                                                                   const brimvane::Params&) {
    // Returning the string fills the success side of the variant, so even an empty page counts as
    // a successful run.
    return page;
}

ScriptResult<std::string> PassThroughScripts::runAutomateScript(const brimvane::RefType&, const brimvane::Uri&,
                                                                const brimvane::Uri&, const std::string& page,
                                                                const brimvane::Params&) {
    return page;
}

ScriptResult<std::string> PassThroughScripts::runPrinterScript(const brimvane::RefType&, const brimvane::Uri&,
                                                               const brimvane::Uri&, const std::string& page,
                                                               const brimvane::Params&) {
    return page;
}

ScriptResult<std::string> PassThroughScripts::runChatScript(const brimvane::RefType&, const brimvane::Uri&, const brimvane::Uri&,
                                                            const std::string& page, const brimvane::Params&) {
    return page;
}

}  // namespace brimvane
