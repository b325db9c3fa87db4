// Reading whole data cache files.
#include "scripts/data_file_reader.h"

#include "core/platform.h"

namespace brimvane {

std::string readDataFileText(const std::string& path) {
    auto bytes = brimvane::readFileBytes(path);
    if (!bytes) throw brimvane::InternalError("Cannot read data file " + path);
    return std::move(*bytes);
}

}  // namespace brimvane
