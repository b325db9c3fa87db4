// Reading the game data cache files that scripts use ("cache/data/...",
// relative to the working directory). Each file holds exactly one value in
// the value text form. Runs on the caller's thread; failures are
// brimvane::InternalError naming the file.
#pragma once

#include <string>

#include "core/failures.h"
#include "core/value_text.h"

namespace brimvane {

// The whole file as bytes; a missing or unreadable file fails.
std::string readDataFileText(const std::string& path);

// The one value the whole file holds; a file that is not exactly one value
// of type T fails.
template <class T>
T readDataFile(const std::string& path) {
    auto value = brimvane::read_as<T>(readDataFileText(path));
    if (!value) throw brimvane::InternalError("Invalid data file " + path);
    return std::move(*value);
}

}  // namespace brimvane
