// Measures the report and the log compression on logs made by
// run_report_bench.py: wall time and the process's peak resident memory.
//   report_bench render PATH          renders the report of the database at PATH
//   report_bench compress NAME N      compresses NAME's logs before ascension N
//                                     (in BRIMVANE_DIRECTORY's log directory)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "reports/log_compress.h"
#include "reports/log_report.h"

namespace {

long peakRssKib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int run(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    auto start = std::chrono::steady_clock::now();
    if (mode == "render" && argc == 3) {
        size_t bytes = 0;
        for (const std::string& line : brimvane::renderLogReport(argv[2])) bytes += line.size() + 1;
        std::printf("report bytes %zu\n", bytes);
    } else if (mode == "compress" && argc == 4) {
        brimvane::compressAscensionLogs(argv[2], std::atoll(argv[3]));
    } else {
        std::fprintf(stderr, "usage: report_bench render PATH | compress NAME N\n");
        return 2;
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("seconds %.3f\npeak rss KiB %ld\n", took.count(), peakRssKib());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
}
