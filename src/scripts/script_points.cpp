// The installed script points and the pass-through scripts.
#include "scripts/script_points.h"

#include "core/thread_tools.h"
#include "core/util.h"

namespace brimvane {

namespace {

// The static is built on the first call, and the language makes that construction happen once even
// when threads race for it. It starts with a pass-through object, so readers get a usable
// implementation before anything is installed.
qel::LockedCell<std::shared_ptr<ScriptPoints>>& installedCell() {
    static qel::LockedCell<std::shared_ptr<ScriptPoints>> cell{std::make_shared<PassThroughScripts>()};
    return cell;
}

}  // namespace

std::shared_ptr<ScriptPoints> installedScripts() { return installedCell().get(); }

void installScripts(std::shared_ptr<ScriptPoints> scripts) {
    // Null means a return to the pass-through scripts, which keeps the cell from ever holding
    // null; callers of installedScripts rely on that.
    if (!scripts) scripts = std::make_shared<PassThroughScripts>();
    installedCell().set(std::move(scripts));
}

// Splits by count, not by name. For "/a?x=1" with the pairs x, f, g, one query pair is skipped and
// f, g remain. A POST without further pairs gives an empty list, which is different from the
// nullopt of other request types.
qel::OptParams formFieldsOf(const qel::Uri& requested, const qel::Params& pairs, const std::string& requestType) {
    if (requestType != "POST") return std::nullopt;
    size_t queryPairs = qel::uriParams(requested).value_or(qel::Params{}).size();
    // Without this limit, a list shorter than the URI's own query would put the start iterator
    // past the end.
    if (queryPairs > pairs.size()) queryPairs = pairs.size();
    return qel::Params(pairs.begin() + static_cast<std::ptrdiff_t>(queryPairs), pairs.end());
}

ScriptResult<InterceptedPage> PassThroughScripts::runInterceptScript(const qel::RefType& ref,
                                                                     const qel::Uri& requested,
                                                                     const qel::Params& pairs,
                                                                     const std::string& requestType) {
    try {
        qel::PageOutcome outcome = qel::loadPage(ref, requested, formFieldsOf(requested, pairs, requestType));
        // Text and address both come from the outcome, so the URL handed on is the one the loader
        // reports, not necessarily the requested one.
        return InterceptedPage{qel::pageText(outcome), qel::pageUri(outcome)};
    } catch (...) {
        // A script's failed fetch is a failure of its run, never of the request.
        return ScriptFailure{qel::currentExceptionText(), ""};
    }
}

ScriptResult<std::string> PassThroughScripts::runProcessPageScript(const qel::RefType&, const qel::Uri&,
                                                                   const qel::Uri&, const std::string& page,
                                                                   const qel::Params&) {
    return page;
}

ScriptResult<std::string> PassThroughScripts::runAutomateScript(const qel::RefType&, const qel::Uri&,
                                                                const qel::Uri&, const std::string& page,
                                                                const qel::Params&) {
    return page;
}

ScriptResult<std::string> PassThroughScripts::runPrinterScript(const qel::RefType&, const qel::Uri&,
                                                               const qel::Uri&, const std::string& page,
                                                               const qel::Params&) {
    return page;
}

ScriptResult<std::string> PassThroughScripts::runChatScript(const qel::RefType&, const qel::Uri&, const qel::Uri&,
                                                            const std::string& page, const qel::Params&) {
    return page;
}

}  // namespace brimvane
