// Synthetic page-load databases for the report tests: rows whose statuses
// carry the members the report reads (turns, day, base stats, last
// adventure), and page texts with the encounter markers the report looks for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/database.h"

namespace brimvane::testsupport {

struct FixtureStats {
    int64_t muscle = 10, mysticality = 10, moxie = 10;
};

// One page load, by the facts the report reads.
struct FixturePageload {
    int64_t turnsBefore = 0;  // "turnsthisrun" before; the after value is turnsBefore + spent
    int64_t spent = 0;
    int64_t day = 1;
    std::string container = "Seaside Town";
    std::string zone = "The Marrow Market";
    FixtureStats before, gained;
    std::string requested = "/adventure.php?snarfblat=7";
    std::string retrieved = "/fight.php";
    std::string page = "<html><body>nothing to see</body></html>";
};

// A status text: {"status": {...}} with the members above and a "pwd".
std::string fixtureStatus(int64_t turnsthisrun, int64_t day, const FixtureStats& stats, const std::string& zone,
                          const std::string& container);

// A page-load database at `path` (created with its table).
class PageloadLogFile {
public:
    explicit PageloadLogFile(const std::string& path);
    void add(const FixturePageload& load);
    // The five columns the report reads, the others filled in; absent = NULL.
    void addRaw(const brimvane::DbValue& statusBefore, const brimvane::DbValue& statusAfter, const brimvane::DbValue& requested,
                const brimvane::DbValue& retrieved, const brimvane::DbValue& page);
    brimvane::Database& database() { return db_; }

private:
    brimvane::Database db_;
};

// The small two-day ascension behind the checked-in report page: seven page
// loads over two days, three containers' worth of zones (one with an
// HTML-like name), turn lines named by a monster and a results box (both
// names holding a character reference, as the game writes them), a box title
// and one that stays unknown.
void addTwoDayAscension(PageloadLogFile& log);

// Page texts with the markers of an encounter.
std::string fightPage(const std::string& monster);
std::string resultsBoxPage(const std::string& heading, const std::string& name);
std::string boxTitlePage(const std::string& title);

}  // namespace brimvane::testsupport
