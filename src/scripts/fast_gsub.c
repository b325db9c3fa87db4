/* string.gsub with a fast road: when the subject, pattern and replacement are
   strings, the pattern holds no special character (nor a NUL) and the count,
   if given, is a plain number, the pattern can only match itself, so the
   replacement is expanded once and every non-overlapping occurrence, left to
   right, is replaced by a substring search. Every other call goes to the
   library's own gsub, kept as this function's upvalue. Written in C because
   the library's errors jump through this frame. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "scripts/fast_gsub.h"

#include <ctype.h>
#include <lauxlib.h>
#include <string.h>

static const char kPatternSpecials[] = "^$*+?.([%-";

static int isPlainPattern(const char* pattern, size_t length) {
    if (length == 0 || memchr(pattern, '\0', length) != NULL) return 0;
    for (size_t i = 0; i < length; i++)
        if (strchr(kPatternSpecials, pattern[i]) != NULL) return 0;
    return 1;
}

/* The replacement's escapes as the library reads them: "%0" and "%1" stand for
   the whole match (here the pattern itself), "%" and any other non-digit give
   that character, a final "%" gives a NUL. Returns 0 for "%2" to "%9", which
   the library refuses. */
static int expandReplacement(lua_State* L, const char* repl, size_t length, const char* match,
                             size_t matchLength) {
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    for (size_t i = 0; i < length; i++) {
        if (repl[i] != '%') {
            luaL_addchar(&b, repl[i]);
            continue;
        }
        i++;
        char next = i < length ? repl[i] : '\0';
        if (!isdigit((unsigned char)next)) {
            luaL_addchar(&b, next);
        } else if (next == '0' || next == '1') {
            luaL_addlstring(&b, match, matchLength);
        } else {
            luaL_pushresult(&b);
            lua_pop(L, 1);
            return 0;
        }
    }
    luaL_pushresult(&b);
    return 1;
}

/* The count as the library reads it (missing or nil: no limit). */
static int readCount(lua_State* L, size_t subjectLength, int* count) {
    int type = lua_type(L, 4);
    if (type == LUA_TNONE || type == LUA_TNIL) {
        *count = (int)(subjectLength + 1);
        return 1;
    }
    if (type != LUA_TNUMBER) return 0;
    lua_Number n = lua_tonumber(L, 4);
    if (!(n > -2147483648.0 && n < 2147483648.0)) return 0;
    *count = (int)n;
    return 1;
}

static int countOccurrences(const char* at, const char* end, const char* pattern, size_t patternLength, int limit) {
    int count = 0;
    for (; count < limit; count++) {
        const char* found = memmem(at, (size_t)(end - at), pattern, patternLength);
        if (found == NULL) break;
        at = found + patternLength;
    }
    return count;
}

typedef struct {
    size_t length;
    int replaced;
} Filled;

/* Writes the subject with up to `limit` occurrences replaced, left to right. */
static Filled fillReplaced(char* out, const char* at, const char* end, const char* pattern, size_t patternLength,
                           const char* expanded, size_t expandedLength, int limit) {
    char* write = out;
    int replaced = 0;
    for (; replaced < limit; replaced++) {
        const char* found = memmem(at, (size_t)(end - at), pattern, patternLength);
        if (found == NULL) break;
        memcpy(write, at, (size_t)(found - at));
        write += found - at;
        memcpy(write, expanded, expandedLength);
        write += expandedLength;
        at = found + patternLength;
    }
    memcpy(write, at, (size_t)(end - at));
    write += end - at;
    Filled filled = {(size_t)(write - out), replaced};
    return filled;
}

static int libraryGsub(lua_State* L) {
    int arguments = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, arguments, LUA_MULTRET);
    return lua_gettop(L);
}

static int fastGsub(lua_State* L) {
    if (lua_gettop(L) > 4 || lua_type(L, 1) != LUA_TSTRING || lua_type(L, 2) != LUA_TSTRING ||
        lua_type(L, 3) != LUA_TSTRING)
        return libraryGsub(L);
    size_t subjectLength, patternLength, replLength;
    const char* subject = lua_tolstring(L, 1, &subjectLength);
    const char* pattern = lua_tolstring(L, 2, &patternLength);
    const char* repl = lua_tolstring(L, 3, &replLength);
    int limit;
    if (!isPlainPattern(pattern, patternLength) || !readCount(L, subjectLength, &limit)) return libraryGsub(L);
    if (!expandReplacement(L, repl, replLength, pattern, patternLength)) return libraryGsub(L);
    size_t expandedLength;
    const char* expanded = lua_tolstring(L, -1, &expandedLength);

    /* The result is built in a userdata, so the collector frees it whatever
       happens next. A replacement no longer than the pattern cannot make the
       text longer: one pass into room for the subject. A longer one needs
       the count first, for room of the exact size. */
    const char* end = subject + subjectLength;
    int replaced = limit;
    size_t room = subjectLength;
    if (expandedLength > patternLength) {
        replaced = countOccurrences(subject, end, pattern, patternLength, limit);
        room = subjectLength + (size_t)replaced * (expandedLength - patternLength);
    }
    char* out = lua_newuserdata(L, room > 0 ? room : 1);
    Filled filled = fillReplaced(out, subject, end, pattern, patternLength, expanded, expandedLength, replaced);
    lua_pushlstring(L, out, filled.length);
    replaced = filled.replaced;
    lua_pushinteger(L, replaced);
    return 2;
}

void installFastGsub(lua_State* L) {
    lua_getglobal(L, "string");
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    lua_getfield(L, -1, "gsub");
    lua_pushcclosure(L, fastGsub, 1);
    lua_setfield(L, -2, "gsub");
    lua_pop(L, 1);
}
