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

static const char kPatternSpecials[] = "^$*+?.()[%-";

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

/* Bytes roughly from most to least common in English text and HTML markup:
   blank, quotes, tag and attribute punctuation, then letters, digits and line
   ends. A byte not listed (underscore, capitals, rare punctuation, bytes from
   0x80) counts as rarer than all of them. */
static const char kCommonBytes[] = " e\"t<a>o=/isnrldhcpum\n:gfbywv0123456789;,#&k'x\tjqz";

static size_t commonness(unsigned char byte) {
    const char* listed = byte != '\0' ? strchr(kCommonBytes, byte) : NULL;
    return listed != NULL ? sizeof kCommonBytes - (size_t)(listed - kCommonBytes) : 0;
}

/* A false candidate (a restarted memchr and a memcmp) costs about what memmem
   spends on this many bytes plus twice the pattern's length: memmem skips
   further the longer the pattern. */
enum { kFalseCandidateCost = 8, kFalseCostAllowance = 256 };

/* One left-to-right pass of plain-pattern searches over a subject: memchr
   finds the pattern's rarest byte, memcmp checks the pattern around it (a
   one-byte pattern is memchr alone). When false candidates cost more than
   memmem would have spent on the bytes scanned, the byte is not rare in this
   subject and memmem does the rest of the pass. */
typedef struct {
    const char* pattern;
    size_t length;
    size_t rareOffset;
    const char* passStart;
    size_t falseCost;
    int useMemmem;
} PlainSearch;

static PlainSearch newPlainSearch(const char* pattern, size_t length, const char* passStart) {
    PlainSearch search = {pattern, length, 0, passStart, 0, 0};
    for (size_t i = 1; i < length; i++)
        if (commonness((unsigned char)pattern[i]) < commonness((unsigned char)pattern[search.rareOffset]))
            search.rareOffset = i;
    return search;
}

/* The first occurrence at or after `at`, or NULL: what memmem gives. */
static const char* findPlain(PlainSearch* search, const char* at, const char* end) {
    size_t length = search->length, k = search->rareOffset;
    if ((size_t)(end - at) < length) return NULL;
    if (search->useMemmem) return memmem(at, (size_t)(end - at), search->pattern, length);
    /* The rare byte sits k bytes into an occurrence that starts at or after
       `at` and ends by `end`. */
    const char* scan = at + k;
    const char* scanEnd = end - length + k + 1;
    while (scan < scanEnd) {
        const char* candidate = memchr(scan, (unsigned char)search->pattern[k], (size_t)(scanEnd - scan));
        if (candidate == NULL) return NULL;
        const char* start = candidate - k;
        if (memcmp(start, search->pattern, length) == 0) return start;
        search->falseCost += kFalseCandidateCost + 2 * length;
        if (search->falseCost > kFalseCostAllowance + (size_t)(candidate - search->passStart)) {
            search->useMemmem = 1;
            return findPlain(search, start + 1, end);
        }
        scan = candidate + 1;
    }
    return NULL;
}

static int countOccurrences(PlainSearch* search, const char* at, const char* end, int limit) {
    int count = 0;
    for (; count < limit; count++) {
        const char* found = findPlain(search, at, end);
        if (found == NULL) break;
        at = found + search->length;
    }
    return count;
}

typedef struct {
    size_t length;
    int replaced;
} Filled;

/* Writes the subject with up to `limit` occurrences replaced, left to right,
   the first of them at `found`. */
static Filled fillReplaced(char* out, const char* at, const char* end, const char* found, PlainSearch* search,
                           const char* expanded, size_t expandedLength, int limit) {
    char* write = out;
    int replaced = 0;
    while (found != NULL) {
        memcpy(write, at, (size_t)(found - at));
        write += found - at;
        memcpy(write, expanded, expandedLength);
        write += expandedLength;
        at = found + search->length;
        if (++replaced == limit) break;
        found = findPlain(search, at, end);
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

    /* Without an occurrence to replace, the result is the subject itself. */
    const char* end = subject + subjectLength;
    PlainSearch search = newPlainSearch(pattern, patternLength, subject);
    const char* first = limit > 0 ? findPlain(&search, subject, end) : NULL;
    if (first == NULL) {
        lua_pushvalue(L, 1);
        lua_pushinteger(L, 0);
        return 2;
    }

    /* The result is built in a userdata, so the collector frees it whatever
       happens next. A replacement no longer than the pattern cannot make the
       text longer: one pass into room for the subject. A longer one needs
       the count first, for room of the exact size. */
    int replaced = limit;
    size_t room = subjectLength;
    if (expandedLength > patternLength) {
        PlainSearch counting = search;
        replaced = 1 + countOccurrences(&counting, first + patternLength, end, limit - 1);
        room = subjectLength + (size_t)replaced * (expandedLength - patternLength);
    }
    char* out = lua_newuserdata(L, room);
    Filled filled = fillReplaced(out, subject, end, first, &search, expanded, expandedLength, replaced);
    lua_pushlstring(L, out, filled.length);
    lua_pushinteger(L, filled.replaced);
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
