// The log writer's actions and the shared texts of timing lines.
#include "core/log_action.h"

#include <algorithm>

#include "core/logging.h"

namespace brimvane {

SharedText::SharedText(std::initializer_list<std::string_view> pieces) {
    for (std::string_view piece : pieces) size_ += piece.size();
    if (size_ == 0) return;
    chars_ = std::make_shared_for_overwrite<char[]>(size_);
    char* at = chars_.get();
    for (std::string_view piece : pieces) at = std::copy(piece.begin(), piece.end(), at);
}

void LogAction::operator()() const {
    if (const auto* action = std::get_if<Action>(&what_)) return (*action)();
    brimvane::appendTimingLine(std::get<TimingLine>(what_));
}

}  // namespace brimvane
