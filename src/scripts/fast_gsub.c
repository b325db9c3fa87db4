/* string.gsub with a fast road: when the subject, pattern and replacement are
   strings, the pattern holds no special character (nor a NUL) and the count,
   if given, is a plain number, the pattern can only match itself, so the
   replacement is expanded once and every non-overlapping occurrence, left to
   right, is replaced by a substring search. Every other call is run by the
   library's own gsub in this function's own call frame, as if the script had
   called it directly: its results, its errors, the script position in front
   of them and the function name in them are the library's. The fast road
   only decides whether it can take a call; it raises no error of its own.
   Written in C because the library's errors jump through this frame. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "scripts/fast_gsub.h"

#include <ctype.h>
#include <lauxlib.h>
#include <lualib.h>
#include <pthread.h>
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

/* The library's gsub, found once per process in an interpreter of its own
   (a script can reach and change every value of its own interpreter, so none
   of them is trusted to be it). NULL when it could not be found. */
static lua_CFunction libraryGsub = NULL;
static pthread_once_t libraryGsubSearch = PTHREAD_ONCE_INIT;

static int readLibraryGsub(lua_State* L) {
    lua_CFunction* found = (lua_CFunction*)lua_touserdata(L, 1);
    lua_pushcfunction(L, luaopen_string);
    lua_call(L, 0, 1);
    lua_getfield(L, -1, "gsub");
    *found = lua_tocfunction(L, -1);
    return 0;
}

static void findLibraryGsub(void) {
    lua_State* L = luaL_newstate();
    if (L == NULL) return;
    lua_CFunction found = NULL;
    if (lua_cpcall(L, readLibraryGsub, &found) == 0) libraryGsub = found;
    lua_close(L);
}

/* Runs the call as the library's gsub. The stack is put back to the call's
   arguments, and the frame is the one the script's call made, so the library
   sees exactly what a direct call gives it. */
static int handOver(lua_State* L, int arguments) {
    lua_settop(L, arguments);
    return libraryGsub(L);
}

static int fastGsub(lua_State* L) {
    int arguments = lua_gettop(L);
    if (arguments > 4 || lua_type(L, 1) != LUA_TSTRING || lua_type(L, 2) != LUA_TSTRING ||
        lua_type(L, 3) != LUA_TSTRING)
        return handOver(L, arguments);
    size_t subjectLength, patternLength, replLength;
    const char* subject = lua_tolstring(L, 1, &subjectLength);
    const char* pattern = lua_tolstring(L, 2, &patternLength);
    const char* repl = lua_tolstring(L, 3, &replLength);
    int limit;
    if (!isPlainPattern(pattern, patternLength) || !readCount(L, subjectLength, &limit) ||
        !expandReplacement(L, repl, replLength, pattern, patternLength))
        return handOver(L, arguments);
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
    pthread_once(&libraryGsubSearch, findLibraryGsub);
    if (libraryGsub == NULL) return;
    lua_pushliteral(L, "string");
    lua_rawget(L, LUA_GLOBALSINDEX);
    if (lua_istable(L, -1)) {
        lua_pushliteral(L, "gsub");
        lua_pushcfunction(L, fastGsub);
        lua_rawset(L, -3);
    }
    lua_pop(L, 1);
}
