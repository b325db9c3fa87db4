// The proxy's own pages ("/custom-clear-lua-script-cache", "/custom-logs",
// "/custom-settings", "/brimvane-automation-script"). The pipeline routes
// them here only when the request's state can be read. Not built yet: each
// answers a plain page saying so. Runs on the page worker; never fails.
#pragma once

#include <string>

#include "core/util_types.h"
#include "transport/transport.h"

namespace brimvane {

bool isLocalPagePath(const std::string& path);

qel::HttpResponse localPage(const qel::Uri& uri, const qel::OptParams& fields, const qel::Params& allParams,
                            const qel::RefType& ref);

}  // namespace brimvane
