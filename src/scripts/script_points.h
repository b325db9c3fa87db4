// The five script points of the request pipeline (intercept, process-page,
// automate, printer, chat) behind one interface, and the installed
// implementation that the pipeline calls. A run never raises for a script
// that fails or returns the wrong values: it returns a ScriptFailure, which
// the pipeline shows above the page. Implementations must be safe to call
// from several threads at once (the page request's thread, page processors,
// chat threads).
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "core/request_context.h"

namespace brimvane {

// A failed script run: its message and traceback (empty for result checks).
struct ScriptFailure {
    std::string message;
    std::string traceback;
};

// What a failure shows on the console and above the page: the message, then
// the traceback on the next line.
std::string scriptFailureText(const ScriptFailure& failure);

// What intercept.lua gives: the page text and its URL.
struct InterceptedPage {
    std::string page;
    brimvane::Uri url;
};

template <class T>
using ScriptResult = std::variant<T, ScriptFailure>;

class ScriptPoints {
public:
    virtual ~ScriptPoints() = default;

    // pairs: the request's query pairs, then its form fields; requestType
    // "POST" when the request carries form fields, "GET" otherwise.
    virtual ScriptResult<InterceptedPage> runInterceptScript(const brimvane::RefType& ref, const brimvane::Uri& requested,
                                                             const brimvane::Params& pairs,
                                                             const std::string& requestType) = 0;
    // pairs: the query pairs of the requested URI, of the retrieved URI, then
    // the form fields (automate: the requested URI's query pairs, then the
    // form fields).
    virtual ScriptResult<std::string> runProcessPageScript(const brimvane::RefType& ref, const brimvane::Uri& requested,
                                                           const brimvane::Uri& retrieved, const std::string& page,
                                                           const brimvane::Params& pairs) = 0;
    virtual ScriptResult<std::string> runAutomateScript(const brimvane::RefType& ref, const brimvane::Uri& requested,
                                                        const brimvane::Uri& retrieved, const std::string& page,
                                                        const brimvane::Params& pairs) = 0;
    virtual ScriptResult<std::string> runPrinterScript(const brimvane::RefType& ref, const brimvane::Uri& requested,
                                                       const brimvane::Uri& retrieved, const std::string& page,
                                                       const brimvane::Params& pairs) = 0;
    virtual ScriptResult<std::string> runChatScript(const brimvane::RefType& ref, const brimvane::Uri& requested,
                                                    const brimvane::Uri& retrieved, const std::string& page,
                                                    const brimvane::Params& pairs) = 0;
};

// Scripts that leave every page as it is. Intercept fetches the requested
// page itself through the context's page fetcher (the road a script's
// submit_page takes), with the form fields that follow the query pairs.
class PassThroughScripts : public ScriptPoints {
public:
    ScriptResult<InterceptedPage> runInterceptScript(const brimvane::RefType& ref, const brimvane::Uri& requested,
                                                     const brimvane::Params& pairs,
                                                     const std::string& requestType) override;
    ScriptResult<std::string> runProcessPageScript(const brimvane::RefType&, const brimvane::Uri&, const brimvane::Uri&,
                                                   const std::string& page, const brimvane::Params&) override;
    ScriptResult<std::string> runAutomateScript(const brimvane::RefType&, const brimvane::Uri&, const brimvane::Uri&,
                                                const std::string& page, const brimvane::Params&) override;
    ScriptResult<std::string> runPrinterScript(const brimvane::RefType&, const brimvane::Uri&, const brimvane::Uri&,
                                               const std::string& page, const brimvane::Params&) override;
    ScriptResult<std::string> runChatScript(const brimvane::RefType&, const brimvane::Uri&, const brimvane::Uri&,
                                            const std::string& page, const brimvane::Params&) override;
};

// The implementation the pipeline uses (PassThroughScripts until another is
// installed). Installing is safe at any time; runs already started keep the
// implementation they began with.
std::shared_ptr<ScriptPoints> installedScripts();
void installScripts(std::shared_ptr<ScriptPoints> scripts);

// The form fields that a request with this URI, these pairs and this request
// type carried: the pairs after the URI's own query pairs, for "POST".
brimvane::OptParams formFieldsOf(const brimvane::Uri& requested, const brimvane::Params& pairs, const std::string& requestType);

}  // namespace brimvane
