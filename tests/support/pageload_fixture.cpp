// Synthetic page-load databases for the report tests.
#include "support/pageload_fixture.h"

#include "core/pageload_log.h"

namespace brimvane::testsupport {

namespace {

// Quotes a text for the JSON built below by putting a backslash before each quote and backslash:
// a"b comes out as "a\"b". Other bytes are copied as they are, so callers pass names without
// control characters.
std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// Builds the text by plain concatenation: the numbers go in bare, and only zone and container pass
// through jsonText, as the other strings are fixed.
std::string fixtureStatus(int64_t turnsthisrun, int64_t day, const FixtureStats& stats, const std::string& zone,
                          const std::string& container) {
    return "{\"status\":{\"name\":\"Zorvath\",\"pwd\":\"0a1b2c3d\",\"turnsthisrun\":" + std::to_string(turnsthisrun) +
           ",\"daysthisrun\":" + std::to_string(day) + ",\"rawmuscle\":" + std::to_string(stats.muscle) +
           ",\"rawmysticality\":" + std::to_string(stats.mysticality) + ",\"rawmoxie\":" +
           std::to_string(stats.moxie) + ",\"lastadv\":{\"name\":" + jsonText(zone) +
           ",\"container\":" + jsonText(container) + "}},\"inventory\":{}}";
}

PageloadLogFile::PageloadLogFile(const std::string& path) : db_(path) {
    brimvane::dbExec(db_, brimvane::kPageloadsTableSql, {});
}

void PageloadLogFile::add(const FixturePageload& load) {
    // The after values are sums per stat, and a gain may be negative: mysticality 11 with a gain
    // of -2 is written as 9.
    FixtureStats after{load.before.muscle + load.gained.muscle, load.before.mysticality + load.gained.mysticality,
                       load.before.moxie + load.gained.moxie};
    // The last adventure before the page load is of no interest to the report.
    addRaw(fixtureStatus(load.turnsBefore, load.day, load.before, "Elsewhere", "Elsewhere"),
           fixtureStatus(load.turnsBefore + load.spent, load.day, after, load.zone, load.container), load.requested,
           load.retrieved, load.page);
}

// Passes the values on unchecked, so a test can store NULL or a malformed status. Rows share one
// time and session id, so those columns can't tell them apart.
void PageloadLogFile::addRaw(const brimvane::DbValue& statusBefore, const brimvane::DbValue& statusAfter,
                             const brimvane::DbValue& requested, const brimvane::DbValue& retrieved, const brimvane::DbValue& page) {
    // The value list must keep the order of the placeholders; parameters is a literal NULL and
    // takes no value.
    brimvane::dbExec(db_,
                "INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, sessionid, "
                "requestedurl, parameters, retrievedurl, pagetext) VALUES('2026-01-02 03:04:05 UTC', ?, ?, '[]', "
                "'[]', 'c0ffee', ?, NULL, ?, ?);",
                {statusBefore, statusAfter, requested, retrieved, page});
}

// The loads form a chain: each one starts at the turn count and stats the one before ended with.
// Turns run from 0 to 7 and the stats from 10/10/10 to 13/9/14, so a changed spent or gained value
// means adjusting the loads after it.
void addTwoDayAscension(PageloadLogFile& log) {
    auto load = [](int64_t turnsBefore, int64_t spent, int64_t day, std::string container, std::string zone,
                   FixtureStats before, FixtureStats gained, std::string retrieved, std::string page) {
        // The requested address isn't a parameter, so these loads share the default one.
        FixturePageload p;
        p.turnsBefore = turnsBefore;
        p.spent = spent;
        p.day = day;
        p.container = std::move(container);
        p.zone = std::move(zone);
        p.before = before;
        p.gained = gained;
        p.retrieved = std::move(retrieved);
        p.page = std::move(page);
        return p;
    };
    log.add(load(0, 1, 1, "Seaside Town", "The Sunken Pier", {10, 10, 10}, {1, 0, 0}, "/fight.php",
                 fightPage("a fake &amp; monster")));
    // Spends no turn, so the count is 1 before and after; the next load, in the same zone, spends
    // the turn on a page without a marker.
    log.add(load(1, 0, 1, "Seaside Town", "The Sunken Pier", {11, 10, 10}, {0, 0, 0}, "/choice.php",
                 resultsBoxPage("Adventure Results:", "A Wet &amp; Windy Choice")));
    log.add(load(1, 1, 1, "Seaside Town", "The Sunken Pier", {11, 10, 10}, {0, 1, 0}, "/choice.php",
                 "<html>You wade on.</html>"));
    log.add(load(2, 0, 1, "Seaside Town", "<b>Bold</b> Shoals", {11, 11, 10}, {0, 0, 0}, "/main.php",
                 "<html>The main map.</html>"));
    log.add(load(2, 3, 1, "The Hills", "Windy Ridge", {11, 11, 10}, {0, -2, 5}, "/adventure.php",
                 boxTitlePage("A Breezy Path")));
    log.add(load(5, 1, 2, "The Hills", "Windy Ridge", {11, 9, 15}, {2, 0, 0}, "/fight.php",
                 fightPage("a gust elemental")));
    log.add(load(6, 1, 2, "The Hills", "Windy Ridge", {13, 9, 15}, {0, 0, -1}, "/choice.php",
                 "<html>Nothing here.</html>"));
}

// The name goes in as markup, unescaped, so callers write character references themselves.
std::string fightPage(const std::string& monster) {
    return "<html><body><table><tr><td><b>You're fighting <span id='monname'>" + monster +
           "</span></b></td></tr></table></body></html>";
}

std::string resultsBoxPage(const std::string& heading, const std::string& name) {
    return "<html><body><table><tr><td style=\"color: white;\" align=center bgcolor=blue><b>" + heading +
           "</b></td></tr><tr><td style=\"padding: 5px; border: 1px solid blue;\"><center><table><tr><td><center><b>" +
           name + "</b></center></td></tr></table></center></td></tr></table></body></html>";
}

// Shares the coloured title cell with resultsBoxPage, but the row below holds plain text instead
// of a nested table with a bold name.
std::string boxTitlePage(const std::string& title) {
    return "<html><body><table><tr><td style=\"color: white;\" align=center bgcolor=blue><b>" + title +
           "</b></td></tr><tr><td>Some text.</td></tr></table></body></html>";
}

}  // namespace brimvane::testsupport
