// make_href and the query text of parameter lists.
#include "scripts/href.h"

#include <string_view>

#include "core/uri.h"
#include "core/value_text.h"
#include "scripts/raw_functions.h"
#include "scripts/script_values.h"

namespace brimvane {

namespace {

bool isAsciiAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The characters form encoding keeps as they are. "#", "[" and "]" are
// absent: they cannot stand in a query.
bool keptInQuery(char c) {
    static constexpr std::string_view kept = "-._~:/?@!$'()*,;";
    return isAsciiAlnum(c) || kept.find(c) != std::string_view::npos;
}

std::string encodeQueryPart(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        if (keptInQuery(c)) {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            auto b = static_cast<unsigned char>(c);
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

// The URL argument parsed, with a path from the root and no query.
qel::Uri pageUrl(const std::string& url) {
    auto uri = qel::Uri::parseReference(url);
    if (!uri) throw qel::UserError("make_href error: unknown url " + qel::showText(url));
    if (uri->path.empty() || uri->path[0] != '/' || !uri->query.empty())
        throw qel::UserError("make_href error: unknown url " + uri->text());
    return *uri;
}

qel::OptParams hrefParams(lua_State* L, int argumentCount) {
    if (argumentCount < 2 || scripting::isNil(L, 2)) return std::nullopt;
    if (!scripting::isTable(L, 2)) throw qel::UserError("make_href parameter 2 is not a table");
    return readParamTable(L, 2);
}

}  // namespace

std::string queryText(const qel::Params& params) {
    std::string out;
    for (size_t i = 0; i < params.size(); ++i) {
        if (i) out += '&';
        out += encodeQueryPart(params[i].first) + "=" + encodeQueryPart(params[i].second);
    }
    return out;
}

std::string pathWithParams(const std::string& path, const qel::Params& params) {
    return path + "?" + queryText(params);
}

int32_t makeHref(lua_State* L) {
    int argumentCount = scripting::getTop(L);
    if (argumentCount < 1) throw qel::UserError("Not enough parameters to make_href");
    auto url = scripting::peek<std::string>(L, 1);
    if (!url) throw qel::UserError("Wrong parameters to make_href");
    qel::OptParams params = hrefParams(L, argumentCount);
    qel::Uri uri = pageUrl(*url);
    std::string href = uri.text();
    if (params) {
        std::string built = pathWithParams(uri.path, *params);
        auto parsed = qel::Uri::parseReference(built);
        if (!parsed) throw qel::UserError("make_href error: uri " + qel::showText(built) + " not recognized.");
        href = parsed->text();
    }
    scripting::pushString(L, href);
    return 1;
}

void registerMakeHref(lua_State* L) { registerRawFunction(L, "make_href", makeHref); }

}  // namespace brimvane
