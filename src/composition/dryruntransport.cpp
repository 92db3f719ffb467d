/*
 * Stands in for the SMTP transport and sends nothing. Each reminder is filled into the same form a
 * real send uses and put through its prepararEntrega refusal. It is then built into a MIME message
 * and written to an owner-only .eml file in dir_. After construction, every problem comes back as
 * a permanent Local failure outcome rather than an exception. Success reports the message id and
 * the To addresses, as an acceptance by the server would.
 */
#include "composition/dryruntransport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <utility>

#include "composition/smtptransport.h"
#include "messageform/messageform.h"
#include "textutil/error.h"
#include "textutil/text.h"

namespace lembrix::composition {

using config::Settings;
using run::Reminder;

namespace {

// Builds the outcome for the composing and writing errors below, always marked Permanent.
mail::SendOutcome failed(mail::FailureScope scope, std::string message) {
    mail::Failure failure;
    failure.scope = scope;
    failure.kind = mail::FailureKind::Permanent;
    failure.message = std::move(message);
    return mail::SendOutcome::failed(std::move(failure));
}

// Writes `bytes` to a new file at `path`, owner-only; on any failure nothing is left behind
// and the reason is returned.
std::string writePrivateFile(const std::filesystem::path& path, const std::string& bytes) {
    // O_TRUNC overwrites a file of the same name, such as one left by an earlier dry run whose
    // count also started at 1.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::strerror(errno);
    }
    std::string error;
    // A file left by an earlier run keeps its mode through O_TRUNC: narrow it as well.
    if (::fchmod(fd, 0600) != 0) {
        error = std::strerror(errno);
    }
    std::size_t written = 0;
    // Short writes advance `written` and loop again. EINTR retries, and a zero-byte write is
    // reported as ENOSPC so the loop cannot spin.
    while (error.empty() && written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = std::strerror(n < 0 ? errno : ENOSPC);
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // A close error is kept only when nothing failed before, so the first reason is the one
    // returned.
    if (::close(fd) != 0 && error.empty()) {
        error = std::strerror(errno);
    }
    if (!error.empty()) {
        ::unlink(path.c_str());
    }
    return error;
}

}  // namespace

DryRunTransport::DryRunTransport(Settings settings, std::filesystem::path dir)
    : settings_(std::move(settings)), dir_(std::move(dir)) {
    std::error_code error;
    // The error_code overload hands back a failure as a value; a directory that already exists is
    // not an error.
    std::filesystem::create_directories(dir_, error);
    if (error) {
        throw Error("não foi possível criar a pasta " + dir_.string() + ": " + error.message());
    }
}

std::optional<mail::SendOutcome> DryRunTransport::send(const Reminder& reminder,
                                                       const smtp::CommitGate& /*gate*/,
                                                       const Reminder* /*next*/) {
    std::ostringstream name;
    // count_ rises before formatting, so names start at 0001 and follow call order. For example,
    // the third reminder, whose first receivable is 42, becomes 0003-42.eml; a reminder without
    // receivables uses 0.
    name << std::setw(4) << std::setfill('0') << ++count_ << '-'
         << (reminder.receivables.empty() ? 0 : reminder.receivables.front().codigo) << ".eml";
    const std::filesystem::path path = dir_ / name.str();

    const std::unique_ptr<messageform::MessageForm> form =
        SmtpTransport::fillForm(settings_, reminder);
    mail::Mailer& mailer = form->mailer();
    // The same refusal the send would meet.
    if (std::optional<mail::Failure> refused = form->prepararEntrega()) {
        return mail::SendOutcome::failed(std::move(*refused));
    }
    try {
        mailer.buildMimeMessage();
    } catch (const std::exception& error) {
        // A build exception becomes an outcome, so the caller gets a failure for this reminder
        // instead of an exception.
        return failed(mail::FailureScope::Local, error.what());
    }
    std::ostringstream text;
    if (!mailer.saveToStream(text)) {
        return failed(mail::FailureScope::Local, "Não foi possível compor " + path.string());
    }
    if (const std::string error = writePrivateFile(path, text.str()); !error.empty()) {
        return failed(mail::FailureScope::Local,
                      "Não foi possível gravar " + path.string() + ": " + error);
    }
    mail::Accepted accepted;
    accepted.messageId = mailer.mimeMessage().header().messageId();
    // Recipients come from the composed To header, reduced to the address of each entry.
    for (const std::string& entry : mailer.mimeMessage().header().toList()) {
        accepted.recipients.push_back(textutil::splitMailboxEntry(entry).address);
    }
    return mail::SendOutcome::accepted(std::move(accepted));
}

}  // namespace lembrix::composition
