// A second program writing to one history file: opens the store, says "ready", waits until the
// file GO exists, then records COUNT attempts of customer TAG one by one, as a run does.
//
//   history_writer FILE TAG COUNT GO

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "history/sqlitestore.h"

int main(int argc, char* argv[]) {
    if (argc != 5) {
        std::cerr << "usage: history_writer FILE TAG COUNT GO\n";
        return 2;
    }
    try {
        lembrix::history::SqliteStore store(argv[1]);
        const std::string tag = argv[2];
        const int count = std::stoi(argv[3]);
        std::cout << "ready" << std::endl;
        while (!std::filesystem::exists(argv[4])) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (int i = 0; i < count; ++i) {
            lembrix::history::Entry e;
            e.at = QDateTime::currentDateTimeUtc();
            e.station = tag;
            e.program = "history_writer";
            e.runId = tag;
            e.razao = tag + " " + std::to_string(i);
            e.email = tag + "@x.test";
            e.recipients = e.email;
            e.documents.push_back({static_cast<std::uint32_t>(i), 1, 1.0, QDate(2026, 12, 1)});
            store.record(e);
        }
        std::cout << "done" << std::endl;
        return 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
}
