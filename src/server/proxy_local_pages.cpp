// The local pages, for now a placeholder answer each.
#include "server/proxy_local_pages.h"

#include "server/answers.h"

namespace brimvane {

bool isLocalPagePath(const std::string& path) {
    return path == "/custom-clear-lua-script-cache" || path == "/custom-logs" || path == "/custom-settings" ||
           path == "/brimvane-automation-script";
}

qel::HttpResponse localPage(const qel::Uri& uri, const qel::OptParams&, const qel::Params&, const qel::RefType&) {
    return htmlResponse("The local page " + uri.path + " is not available in this version of Brimvane yet.");
}

}  // namespace brimvane
