// The text-log writer's kind of action: any function, or one timing-log line
// held as its raw facts (time, depth, label, elapsed time), so that the caller
// only captures them and the writer thread builds the text. Values; running
// one touches files only through appendLine (core/logging.h), so only the
// log writer (or a test standing in for it) runs them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/thread_tools.h"
#include "core/value_text.h"

namespace brimvane {

// An unchangeable text held in one allocation that every copy shares: a timed
// section's start and end lines keep one label between them.
class SharedText {
public:
    SharedText() = default;
    explicit SharedText(std::string_view text) : SharedText(std::initializer_list<std::string_view>{text}) {}
    // The pieces joined without separators.
    SharedText(std::initializer_list<std::string_view> pieces);

    std::string_view view() const { return {chars_.get(), size_}; }

private:
    std::shared_ptr<char[]> chars_;
    size_t size_ = 0;
};

// The facts of one timing-log line; its text is `appendTimingLineText` (core/logging.h).
struct TimingLine {
    enum class Shape : uint8_t { plain, sectionStart, sectionEnd };
    Shape shape = Shape::plain;
    int depth = 0;     // sections: the depth read at the section's start
    UtcTime time;      // sections: the time stamp shown
    double ms = 0;     // section ends: elapsed milliseconds
    SharedText text;   // plain: the whole line; sections: the label
};

// What the log writer runs: a function, or a timing line that is appended to
// "timing-log.txt" with appendLine's rules (kept by the running batch, or
// written at once and throwing std::system_error when that fails).
class LogAction {
public:
    LogAction(Action action) : what_(std::move(action)) {}
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, LogAction> &&
                                                !std::is_same_v<std::decay_t<F>, TimingLine> &&
                                                std::is_invocable_v<F&>>>
    LogAction(F&& f) : what_(Action(std::forward<F>(f))) {}
    explicit LogAction(TimingLine line) : what_(std::move(line)) {}

    void operator()() const;

private:
    std::variant<Action, TimingLine> what_;
};

using ActionQueue = BatchQueue<LogAction>;
using ActionQueuePtr = std::shared_ptr<ActionQueue>;

}  // namespace brimvane
