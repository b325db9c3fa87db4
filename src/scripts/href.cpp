// make_href and the query text of parameter lists.
#include "scripts/href.h"

#include <algorithm>
#include <string_view>

#include "core/console.h"
#include "core/form_fields.h"
#include "core/uri.h"
#include "core/value_text.h"
#include "scripts/raw_functions.h"
#include "scripts/script_values.h"

namespace brimvane {

namespace {

// Names and values both go through here, so a separator inside one can't split the query: the name
// "k&=" becomes "k%26%3D".
std::string encodeQueryPart(std::string_view text) { return brimvane::percentEncoded(text, brimvane::kKeptInQuery, true); }

// The URL argument parsed, with a path from the root and no query. The
// refusal shows the URL with its secret query fields masked.
brimvane::Uri pageUrl(const std::string& url) {
    auto uri = brimvane::Uri::parseReference(url);
    if (!uri) throw brimvane::UserError("make_href error: unknown url " + brimvane::showText(maskedReferenceText(url)));
    // A bare "?" already counts as a query, so "/a.php?" is refused like "/a.php?which=2". The
    // path must stand alone because makeHref may append a "?" of its own to it.
    if (uri->path.empty() || uri->path[0] != '/' || !uri->query.empty())
        throw brimvane::UserError("make_href error: unknown url " + maskedUriText(*uri));
    return *uri;
}

brimvane::OptParams hrefParams(lua_State* L, int argumentCount) {
    // Nothing and an empty list differ for the caller: without a table "/a.php" stays as it is,
    // with {} it becomes "/a.php?".
    if (argumentCount < 2 || lua::isNil(L, 2)) return std::nullopt;
    if (!lua::isTable(L, 2)) throw brimvane::UserError("make_href parameter 2 is not a table");
    return readParamTable(L, 2);
}

}  // namespace

std::string queryText(const brimvane::Params& params) {
    std::string out;
    for (size_t i = 0; i < params.size(); ++i) {
        if (i) out += '&';
        out += encodeQueryPart(params[i].first) + "=" + encodeQueryPart(params[i].second);
    }
    return out;
}

std::string pathWithParams(const std::string& path, const brimvane::Params& params) {
    // Read back, a path beginning "//" would name its first segment as a host.
    size_t slashes = std::min(path.find_first_not_of('/'), path.size());
    // Keeps the last of the leading slashes: "//evil.test/p" has two, so the text from index 1 is
    // taken, "/evil.test/p". For "////" no other character is found, min gives the length 4, and
    // "/" is left.
    std::string rooted = slashes > 1 ? path.substr(slashes - 1) : path;
    return rooted + "?" + queryText(params);
}

int32_t makeHref(lua_State* L) {
    int argumentCount = lua::getTop(L);
    if (argumentCount < 1) throw brimvane::UserError("Not enough parameters to make_href");
    auto url = lua::peek<std::string>(L, 1);
    if (!url) throw brimvane::UserError("Wrong parameters to make_href");
    // Read before the URL is checked, so when both arguments are wrong the script hears about the
    // table.
    brimvane::OptParams params = hrefParams(L, argumentCount);
    brimvane::Uri uri = pageUrl(*url);
    std::string href = uri.text();
    if (params) {
        std::string built = pathWithParams(uri.path, *params);
        auto parsed = brimvane::Uri::parseReference(built);
        if (!parsed) throw brimvane::UserError("make_href error: uri " + brimvane::showText(built) + " not recognized.");
        href = parsed->text();
    }
    lua::pushString(L, href);
    return 1;
}

void registerMakeHref(lua_State* L) { registerRawFunction(L, "make_href", makeHref); }

}  // namespace brimvane
