// Links built for scripts: the script function make_href, and the text of a
// page path with form-encoded parameters that the page fetches from scripts
// share with it. Pure functions of their arguments, on the script's thread.
// make_href fails with brimvane::UserError (through the raw-function guard, so the
// script gets a Lua error and the console a "lua error in make_href" line).
#pragma once

#include <string>

#include "core/params.h"
#include "lua/modded.h"

namespace brimvane {

// The pairs in "application/x-www-form-urlencoded" form (name=value joined
// by "&", a blank as "+"), with "[", "]" and "#" percent-encoded as well, so
// the text can stand in a URL's query without cutting it short.
std::string queryText(const brimvane::Params& params);

// `path` + "?" + queryText(params): the request target of a page path with
// parameters, before it is parsed as a URI reference. Leading slashes of the
// path are taken as one, so the target is always a path on the game server
// and never names another host.
std::string pathWithParams(const std::string& path, const brimvane::Params& params);

// make_href(URL [, parameter table]): the URL, which must parse as a URI
// reference with a path beginning "/" and no query, as the URI printer
// writes it; with parameters, its path and the parameters' query instead.
// The body as a raw script function (one result).
int32_t makeHref(lua_State* L);

// Offers makeHref to the script as the guarded global "make_href".
void registerMakeHref(lua_State* L);

}  // namespace brimvane
