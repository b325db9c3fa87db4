// State access from scripts: the bodies of get_state and set_state over the
// game session's state sets, with the "fight" set kept inside "day" under
// names beginning "fight.". Both refuse to work before the state was loaded
// for the request. Failures are brimvane::UserError (the script gets a Lua error);
// failures of the state store pass through. Safe on any thread (the state
// store takes the session's state lock).
#pragma once

#include <string>

#include "core/request_context.h"

namespace brimvane {

// The value, or "" when the name has none.
std::string luaGetState(const brimvane::RefType& ref, const std::string& set, const std::string& name);
// Writes the value; the empty value removes the name.
void luaSetState(const brimvane::RefType& ref, const std::string& set, const std::string& name, const std::string& value);

}  // namespace brimvane
