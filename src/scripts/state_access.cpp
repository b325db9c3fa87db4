// get_state and set_state.
#include "scripts/state_access.h"

#include "core/request_context.h"
#include "core/value_text.h"
#include "game/state.h"

namespace brimvane {

namespace {

bool isOneOf(const std::string& set, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (set == name) return true;
    return false;
}

// The verb only words the message. Both callers run this first, so before the state is available
// even an unknown set name gets this error.
void requireReadableState(const brimvane::RefType& ref, const std::string& verb, const std::string& name) {
    if (!brimvane::canReadState(ref))
        throw brimvane::UserError("Error: Trying to " + verb + " state \"" + name + "\" before state is available.");
}

}  // namespace

std::string luaGetState(const brimvane::RefType& ref, const std::string& set, const std::string& name) {
    requireReadableState(ref, "get", name);
    std::optional<std::string> value;
    // A fight name is looked up in "day" under the prefix that luaSetState adds, so the two must
    // change together.
    if (set == "fight") value = getState(ref, "day", kFightPrefix + name);
    else if (isOneOf(set, {"character", "ascension", "day", "session"})) value = getState(ref, set, name);
    else throw brimvane::UserError("cannot read stateset " + brimvane::showText(set));
    // A name without a value and one holding "" look the same to the script.
    return value.value_or("");
}

void luaSetState(const brimvane::RefType& ref, const std::string& set, const std::string& name, const std::string& value) {
    requireReadableState(ref, "set", name);
    std::string storedSet = set, storedName = name;
    if (set == "fight") {
        storedSet = "day";
        storedName = kFightPrefix + name;
    } else if (!isOneOf(set, {"ascension", "day", "session"})) {
        // "character" ends here too: it can be read but not written.
        throw brimvane::UserError("cannot write to stateset " + brimvane::showText(set));
    }
    // Removing the name loses nothing for scripts, since luaGetState gives "" for a missing one.
    if (value.empty()) unsetState(ref, storedSet, storedName);
    else setState(ref, storedSet, storedName, value);
}

}  // namespace brimvane
