#pragma once

// A dry run's transport: each reminder is composed exactly as it would be sent and written to
// DIR/NNNN-codigo.eml, one file per message, named by its first receivable (readable by its
// owner only: it holds customer data); nothing is sent.

#include <filesystem>

#include "config/settings.h"
#include "run/remindertransport.h"

namespace lembrix::composition {

class DryRunTransport : public run::ReminderTransport {
  public:
    // Creates `dir` when missing; throws lembrix::Error when it cannot.
    DryRunTransport(config::Settings settings, std::filesystem::path dir);

    [[nodiscard]] std::optional<mail::SendOutcome> send(const run::Reminder& reminder,
                                                        const smtp::CommitGate& gate,
                                                        const run::Reminder* next) override;

  private:
    config::Settings settings_;
    std::filesystem::path dir_;
    int count_ = 0;
};

}  // namespace lembrix::composition
