#pragma once

// The test e-mail: one sample reminder from the settings as they stand, with sample customer
// data, to the operator's own address, its SMTP dialogue shown with every secret masked. It
// reads and marks nothing in the database; the history records it ("teste").

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "composition/interruption.h"
#include "composition/reminderrun.h"
#include "config/settings.h"
#include "run/reminderplan.h"

namespace lembrix::composition {

// The result of a test e-mail: whether the server took it, the failure's text otherwise, and
// the SMTP dialogue as it went, one line each ("C: " sent, "S: " received), secrets masked.
struct TestEmailResult {
    bool sent = false;
    // Ended by its interruption before the server took it.
    bool cancelled = false;
    std::string recipient;
    std::string error;
    std::vector<std::string> dialogue;
    // Why the history could not record the test; empty when it did (or is off).
    std::string historyError;
};

// A test e-mail made ready: the settings as they stood and the sample reminder.
struct TestEmailJob {
    config::Settings settings;
    run::Reminder reminder;
};

// The trade name a test e-mail carries: the real one comes from the database.
inline constexpr const char* kSampleFantasia = "Empresa de Exemplo";

// The sample reminder, subject "[TESTE] " + the subject, due three days after `referenceDate`,
// to `address` (the SMTP user's own address when empty), on a connection of its own.
[[nodiscard]] TestEmailJob prepareTestEmail(const config::Settings& settings,
                                            std::chrono::year_month_day referenceDate,
                                            const std::string& address, const RunOptions& options);

// Sends it, on any thread (the send touches no screen). A raised `interrupt` ends the dialogue
// at once, and the result says it was cancelled unless the server had already taken the
// message. `pump` runs while a sign-in's request waits.
[[nodiscard]] TestEmailResult sendTestEmail(const TestEmailJob& job, const RunOptions& options,
                                            const Interruption* interrupt,
                                            std::function<void()> pump = {});

}  // namespace lembrix::composition
