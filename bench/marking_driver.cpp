// The marking half of the reminder run's floor: N single-row UPDATEs of ct_receber, each its own
// commit, through the run's own data access (the same prepared statement over the same client
// library), without the mail. For bench/reminder_run.sh.
//
//   marking_driver --port P --user U --password-file FILE [--host H] [--database D]
//                  [--first CODIGO] [--count N]
//
// Marks the receivables first .. first + N - 1. Output, one item a line: "wall_us <microseconds
// of all N>", "cpu_us <process CPU microseconds of all N>", "count <N>".

#include <time.h>
#include <QCoreApplication>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <string_view>

#include "erp/erpdatabase.h"

namespace {

struct Options {
    lembrix::erp::ConnectionSettings connection{"127.0.0.1", 3306, "erp", "", ""};
    std::uint32_t first = 1;
    int count = 200;
};

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr,
                 "marking_driver: %s\nusage: marking_driver --port P --user U --password-file "
                 "FILE [--host H] [--database D] [--first CODIGO] [--count N]\n",
                 problem.c_str());
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    bool portGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage(std::string(arg) + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--host") {
            options.connection.host = value();
        } else if (arg == "--port") {
            options.connection.port = std::stoi(value());
            portGiven = true;
        } else if (arg == "--database") {
            options.connection.database = value();
        } else if (arg == "--user") {
            options.connection.user = value();
        } else if (arg == "--password-file") {
            std::ifstream file(value());
            std::getline(file, options.connection.password);
        } else if (arg == "--first") {
            options.first = static_cast<std::uint32_t>(std::stoul(value()));
        } else if (arg == "--count") {
            options.count = std::stoi(value());
        } else {
            usage("unknown argument " + std::string(arg));
        }
    }
    if (!portGiven || options.connection.user.empty()) {
        usage("--port and --user are required");
    }
    return options;
}

long long cpuMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    QCoreApplication application(argc, argv);
    try {
        lembrix::erp::ErpDatabase database;
        database.connect(options.connection);
        const auto start = std::chrono::steady_clock::now();
        const long long cpuBefore = cpuMicroseconds();
        for (int i = 0; i < options.count; ++i) {
            database.markReminded(options.first + static_cast<std::uint32_t>(i));
        }
        const long long cpu = cpuMicroseconds() - cpuBefore;
        const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
        std::printf("wall_us %lld\ncpu_us %lld\ncount %d\n", static_cast<long long>(wall), cpu,
                    options.count);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "marking_driver: %s\n", error.what());
        return 1;
    }
    return 0;
}
