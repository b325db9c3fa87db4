// Player lookup through "/whois" and the character pane.
#include "game/player_info.h"

#include "core/form_fields.h"
#include "core/match_groups.h"
#include "core/request_context.h"
#include "game/api.h"
#include "game/network.h"

namespace brimvane {

namespace {

std::string encodeQueryText(const std::string& text) { return percentEncoded(text, kKeptInQuery, true); }

// The pwd "a+b" and the name "Mr Big&Bad #1" give "pwd=a%2Bb&graf=/whois+Mr+Big%26Bad+%231", so a
// name can neither end its field early nor start a fragment.
std::string whoisQuery(const std::string& pwd, const std::string& playerName) {
    return "pwd=" + encodeQueryText(pwd) + "&graf=" + encodeQueryText("/whois " + playerName);
}

}  // namespace

std::optional<int64_t> lookupPlayerId(const std::string& playerName, const RefType& ref) {
    // The status comes first because the query needs its pwd; if it fails, no lookup is sent.
    ApiInfo info = getApiInfo(ref);
    std::string page = rawGetKeepStatus(ref, "/submitnewchat.php?" + whoisQuery(info.pwd, playerName));
    auto links = matchGroups("<a target=mainpane href=\"showplayer.php\\?who=([0-9]+)\">", page);
    if (links.size() != 1) return std::nullopt;
    return read_as<int64_t>(links[0][0]);
}

std::string getCharpaneText(const RefType& ref) { return rawGetKeepStatus(ref, "/charpane.php"); }

}  // namespace brimvane
