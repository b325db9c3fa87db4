// An action that waits for a result put in motion earlier: a page's outcome,
// an upstream answer, a status text. It may be run any number of times.
#pragma once

#include <functional>

namespace brimvane {

template <class T>
using Waiter = std::function<T()>;  // may be run any number of times

}  // namespace brimvane
