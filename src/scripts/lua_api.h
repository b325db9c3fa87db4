// The script API by run level: which functions each of the five run levels
// offers as Lua globals, and the small ones whose bodies live here (version
// getters, recipes, character pane, state readability, timed calls, the fight
// state reset and the chat-level functions). Every function acts on the
// context it was installed with (a BoundContext), on the thread of the script
// run that calls it; failures reach the script as Lua errors.
#pragma once

#include <string>

#include "core/request_context.h"
#include "lua/modded.h"

namespace brimvane {

enum class RunLevel { Intercept = 0, Process = 1, Automate = 2, Printer = 3, Whenever = 4 };

// "intercept", "process", "automate", "printer", "whenever".
std::string runLevelName(RunLevel level);

// Installs the functions common to all levels and those of the level, bound
// to the context.
void registerLuaApi(const brimvane::RefType& ref, RunLevel level, lua_State* L);

}  // namespace brimvane
