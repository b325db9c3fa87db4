// The parts of a page outcome, whichever case it is.
#include "core/page_outcome.h"

namespace brimvane {

const std::string& pageText(const PageOutcome& outcome) {
    return std::visit([](const auto& p) -> const std::string& { return p.page; }, outcome);
}

std::string takePageText(PageOutcome&& outcome) {
    return std::visit([](auto& p) { return std::move(p.page); }, outcome);
}

const Uri& pageUri(const PageOutcome& outcome) {
    return std::visit([](const auto& p) -> const Uri& { return p.uri; }, outcome);
}

}  // namespace brimvane
