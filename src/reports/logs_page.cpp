// The logs page: the list of logged ascensions and one ascension's report.
#include "reports/logs_page.h"

namespace brimvane {

std::string customLogsPage(const std::optional<std::string>&, const std::string&, const PageloadWriterAccess&) {
    throw qel::InternalError("The logs page is not available yet");
}

}  // namespace brimvane
