// The data directory layout and the file-name check.
#include "core/directories.h"

#include <filesystem>
#include <map>

#include "core/environment.h"
#include "core/failures.h"
#include "core/value_text.h"

namespace brimvane {

std::string baseDirectory() {
    std::string base;
    if (auto dir = lookupEnv("BRIMVANE_DIRECTORY"); dir && !dir->empty()) {
        base = *dir;
    } else if (auto xdg = lookupEnv("XDG_DATA_HOME"); xdg && !xdg->empty()) {
        base = *xdg + "/brimvane";
    } else {
        base = lookupEnv("HOME").value_or("") + "/.local/share/brimvane";
    }
    if (base.empty() || (base.back() != '/' && base.back() != '\\')) base += '/';
    return base;
}

std::string dirPathFor(const std::string& kind) {
    static const std::map<std::string, std::string> kinds = {
        {"detailed log", "logs/detailed/"},
        {"log", "logs/"},
        {"sqlite3 log", "logs/raw/"},
        {"state", "state/"},
    };
    auto it = kinds.find(kind);
    if (it == kinds.end()) throw InternalError("Invalid directory path type: " + kind);
    std::string path = baseDirectory() + it->second;
    std::filesystem::create_directories(path);  // throws filesystem_error on failure
    return path;
}

std::string filePathFor(const std::string& kind, const std::string& fileName) {
    return dirPathFor(kind) + fileName;
}

const std::string& checkedFileNamePart(const std::string& name, std::string_view purpose) {
    bool bad = name.empty() || name.find("..") != std::string::npos;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c == ':' || c < 32 || c == 127) bad = true;
    if (bad) throw InternalError("Refusing unsafe " + std::string(purpose) + " in a file name: " + showText(name));
    return name;
}

}  // namespace brimvane
