// Page-load writer throughput: queues a flood of page-load rows on a writer
// and prints the rows written per second, once with every row in a
// transaction of its own (each row queued to run alone, as the writer ran
// every row before it batched them) and once as the writer batches them.
// Usage: bench_pageload_writes [rows (10000)] [directory for the files (.)]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/directories.h"
#include "core/pageload_log.h"
#include "core/request_context.h"
#include "server/db_writers.h"

namespace {

using Clock = std::chrono::steady_clock;

// The values of a typical row: a 30 KB page, a game status and two state texts.
std::vector<brimvane::DbValue> typicalRow(size_t n) {
    static const std::string page(30 * 1024, 'x');
    static const std::string status(1500, 's');
    static const std::string state = "[(\"character\",fromList []),(\"ascension\",fromList []),(\"day\",fromList [])]";
    std::string url = "/main.php?n=" + std::to_string(n);
    return {"2026-12-26 17:00:00 UTC", status, status, state, state, "0123456789abcdef0123456789abcdef",
            url, std::nullopt, "http://127.0.0.1/main.php", page};
}

size_t rowCount(const std::string& fileName) {
    brimvane::Database reader(brimvane::filePathFor("sqlite3 log", fileName));
    return std::stoul(*brimvane::dbQuery(reader, "SELECT COUNT(*) FROM pageloads;", {})[0][0]);
}

// Seconds from queueing the first row until every row is committed, or a
// negative number when the writer has not finished within ten minutes.
double secondsToWrite(brimvane::DbWriters& writers, const std::string& fileName, size_t rows, bool eachAlone) {
    auto start = Clock::now();
    for (size_t n = 0; n < rows; ++n) {
        brimvane::DbAction insert = [values = typicalRow(n)](brimvane::Database& db) {
            brimvane::dbExec(db, brimvane::kInsertPageloadSql, values);
        };
        if (eachAlone)
            writers.queueAlone(fileName, std::move(insert));
        else
            writers.queue(fileName, std::move(insert));
    }
    auto done = std::make_shared<std::promise<void>>();
    writers.queueAlone(fileName, [done](brimvane::Database&) { done->set_value(); });
    if (done->get_future().wait_for(std::chrono::minutes(10)) != std::future_status::ready) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(const char* mode, const std::string& fileName, size_t rows, double seconds) {
    if (seconds < 0) {
        std::printf("%-28s not finished after ten minutes\n", mode);
        return;
    }
    std::printf("%-28s %zu rows in %.2f s: %.0f rows/s (%zu in the file)\n", mode, rows, seconds, rows / seconds,
                rowCount(fileName));
}

}  // namespace

int main(int argc, char** argv) {
    size_t rows = argc > 1 ? std::stoul(argv[1]) : 10000;
    std::string base = (std::filesystem::absolute(argc > 2 ? argv[2] : ".") / "bench-pageload-XXXXXX").string();
    if (!mkdtemp(base.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    setenv("BRIMVANE_DIRECTORY", base.c_str(), 1);
    {
        brimvane::DbWriters writers(brimvane::DbFileKind::PageLoad);
        report("one transaction per row:", "Before-1.ascension-log.sqlite3", rows,
               secondsToWrite(writers, "Before-1.ascension-log.sqlite3", rows, true));
        report("batched:", "Batched-1.ascension-log.sqlite3", rows,
               secondsToWrite(writers, "Batched-1.ascension-log.sqlite3", rows, false));
    }
    std::filesystem::remove_all(base);
    return 0;
}
