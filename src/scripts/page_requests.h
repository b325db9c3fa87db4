// Page requests from scripts: submit_page fetches a page through the whole
// page road and waits for it; async_submit_page starts such a fetch and gives
// a callback that waits for it; get_api_itemid_info starts an item question
// to the game's JSON API and gives a callback for its answer. Raw script
// functions (see raw_functions.h): their checks fail with brimvane::UserError
// before anything is sent; a page that cannot be fetched arrives as the page
// road's error page, never as a failure. They wait on the script's thread.
#pragma once

#include <cstdint>

#include "lua/modded.h"
#include "scripts/bound_context.h"

namespace brimvane {

int32_t submitPage(lua_State* L, const BoundContext& bound);
int32_t asyncSubmitPage(lua_State* L, const BoundContext& bound);
int32_t getApiItemidInfo(lua_State* L, const BoundContext& bound);

}  // namespace brimvane
