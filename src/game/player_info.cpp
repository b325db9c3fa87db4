// Player lookup through "/whois" and the character pane.
#include "game/player_info.h"

#include "core/util.h"
#include "game/api.h"
#include "game/network.h"

namespace qel {

namespace {

bool keptAsIs(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    // Unreserved marks and the reserved characters other than "&", "=" and
    // "+"; also "#", "[" and "]" are escaped, which a query cannot hold as they are.
    static const std::string_view kept = "-_.~:/?@!$'()*,;";
    return kept.find(char(c)) != std::string_view::npos;
}

std::string encodeQueryText(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c == ' ') {
            out += '+';
        } else if (keptAsIs(c)) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string whoisQuery(const std::string& pwd, const std::string& playerName) {
    return "pwd=" + encodeQueryText(pwd) + "&graf=" + encodeQueryText("/whois " + playerName);
}

}  // namespace

std::optional<int64_t> lookupPlayerId(const std::string& playerName, const RefType& ref) {
    ApiInfo info = getApiInfo(ref);
    std::string page = rawGetKeepStatus(ref, "/submitnewchat.php?" + whoisQuery(info.pwd, playerName));
    auto links = matchGroups("<a target=mainpane href=\"showplayer.php\\?who=([0-9]+)\">", page);
    if (links.size() != 1) return std::nullopt;
    return read_as<int64_t>(links[0][0]);
}

std::string getCharpaneText(const RefType& ref) { return rawGetKeepStatus(ref, "/charpane.php"); }

}  // namespace qel
