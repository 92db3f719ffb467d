// Sends one payment reminder N times, each over a new connection, the way the reminder run does:
// a new message form per reminder, its grid written with textOut, then enviar, every connection
// of the process sharing one TLS session cache as the run's transport does. Prints the wall
// time of each message and the process CPU time, for bench/smtp_send.sh.
//
//   smtp_send_driver --port P [--host H] [--tls | --starttls] [--ca FILE] [--count N] [--warmup N]
//                    [--from ADDR] [--to ADDR] [--save FILE] [--compose-only]
//                    [--one-session] [--pipelining]
//
// --one-session sends every message over one SMTP session (RSET between), as a run with
// UMACONEXAO=1 does. The session's login and final QUIT belong to the warm-up and the end,
// outside the counted messages. --pipelining is PIPELINING=1: on the session, or without it on
// each message's own connection. On a pipelining session each message but the last is told the
// next one's envelope, as the run's transport is, so its end of data carries the next group.
//
// --compose-only does everything but the SMTP dialogue (form, grid, body, MIME build), to tell
// the cost of composing from the cost of sending.
//
// Output, one item a line: "wall_us <microseconds>" per counted message, then "cpu_us <total
// process CPU microseconds of the counted messages>" and "count <N>".

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/smtpsession.h"
#include "messageform/messageform.h"
#include "net/tlsopenssl.h"
#include "net/tlssessioncache.h"
#include "textutil/text.h"

namespace {

using lembrix::messageform::MessageForm;

struct Options {
    std::string host = "127.0.0.1";
    std::string port;
    bool tls = false;
    bool starttls = false;
    std::string caFile;
    int count = 200;
    int warmup = 1;
    std::string from = "cobranca@padaria.test";
    std::string to = "cliente@mercado.test";
    std::string saveFile;
    bool composeOnly = false;
    bool oneSession = false;
    bool pipelining = false;
};

// The session of --one-session, shared by every form.
std::shared_ptr<lembrix::mail::SmtpSession> session;
// The TLS sessions of the process's connections, as the run's transport keeps them.
const auto tlsSessions = std::make_shared<lembrix::net::TlsSessionCache>();

// The nine texts of a reminder, on the rows the reminder run uses.
struct Piece {
    int row;
    const char* text;
};
constexpr Piece kReminder[] = {
    {2, "AVISO DE VENCIMENTO"},
    {4, "RELATORIO GERADO: 16/12/2026 08:30"},
    {7, "Olá Mercado São João Ltda,"},
    {9, "Informamos que seu boleto vencerá nos próximos dias."},
    {10,
     "Caso não esteja com o boleto, favor responder este e-mail nos informando, que lhe "
     "enviaremos em seguida."},
    {11, "Caso esteje ciente ou já tenha realizado o pagamento, favor desconsiderar este e-mail."},
    {13, "Documento número: 10234 Parcela: 2   Vencimento: 18/12/2026   Valor:  R$ 1.234,50"},
    {16, "Pagamentos só por boleto — obrigado pela preferência."},
    {18, "Relatório gerado automaticamente pela central da Padaria Conceição"},
};

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(
        stderr,
        "smtp_send_driver: %s\nusage: smtp_send_driver --port P [--host H] [--tls | --starttls] "
        "[--ca FILE] [--count N] [--warmup N] [--from ADDR] [--to ADDR] [--save FILE] "
        "[--compose-only] [--one-session] [--pipelining]\n",
        problem.c_str());
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage(std::string(arg) + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--host") {
            options.host = value();
        } else if (arg == "--port") {
            options.port = value();
        } else if (arg == "--tls") {
            options.tls = true;
        } else if (arg == "--starttls") {
            options.starttls = true;
        } else if (arg == "--ca") {
            options.caFile = value();
        } else if (arg == "--count") {
            options.count = std::stoi(value());
        } else if (arg == "--warmup") {
            options.warmup = std::stoi(value());
        } else if (arg == "--from") {
            options.from = value();
        } else if (arg == "--to") {
            options.to = value();
        } else if (arg == "--save") {
            options.saveFile = value();
        } else if (arg == "--compose-only") {
            options.composeOnly = true;
        } else if (arg == "--one-session") {
            options.oneSession = true;
        } else if (arg == "--pipelining") {
            options.pipelining = true;
        } else {
            usage("unknown argument " + std::string(arg));
        }
    }
    if (options.port.empty()) {
        usage("--port is required");
    }
    return options;
}

long long cpuMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The message form filled the way the reminder run fills it.
void fillForm(MessageForm& form, const Options& options) {
    for (const Piece& piece : kReminder) {
        form.textOut(piece.row, 1, piece.text);
    }
    form.setEdtPara(options.to);
    form.setEdtAssunto("Lembrete de vencimento de boleto bancário");
    form.setNomeEmpresa("Padaria Conceição");
    lembrix::mail::Mailer& mailer = form.mailer();
    mailer.setHost(options.host);
    mailer.setPort(options.port);
    mailer.setUsername(options.from);
    mailer.setSetSSL(options.tls);
    mailer.setSetTLS(options.starttls);
    if (!options.caFile.empty()) {
        mailer.smtp().sock().ssl().setCertCAFile(options.caFile);
    }
    mailer.smtp().sock().ssl().setSessionCache(tlsSessions);
    mailer.setPipelining(options.pipelining);
    if (session) {
        mailer.setSession(session);
    }
}

// What enviar does before its send, and the build that starts the send.
void composeOne(const Options& options) {
    MessageForm form;
    fillForm(form, options);
    form.colocaNoRichEdit(form.linhaPosicionada());
    lembrix::mail::Mailer& mailer = form.mailer();
    mailer.setFrom(mailer.username());
    mailer.setFromName(form.nomeEmpresa());
    mailer.addAddress(form.edtPara());
    mailer.addReplyTo(mailer.username());
    mailer.setSubject(form.edtAssunto());
    mailer.altBody() = form.mensagemLines();
    mailer.buildMimeMessage();
}

// One reminder, from a new form to the server's acceptance of QUIT. On the session, with more
// to come, the next message's envelope goes with it as the run's transport hands it over.
void sendOne(const Options& options, std::string* composed, bool more) {
    MessageForm form;
    fillForm(form, options);
    lembrix::mail::Mailer& mailer = form.mailer();
    if (session && more) {
        lembrix::smtp::SmtpClient::NextEnvelope next;
        next.from = options.from;
        for (const std::string& piece :
             lembrix::textutil::splitAddressListAtEveryDelimiter(options.to)) {
            next.recipients.push_back(lembrix::textutil::splitMailboxEntry(piece).address);
        }
        mailer.setNextEnvelope(std::move(next));
    }
    if (composed != nullptr) {
        mailer.onAfterMailProcess = [composed](lembrix::mail::Mailer& m) {
            std::ostringstream out;
            (void)m.saveToStream(out);
            *composed = out.str();
        };
    }
    form.enviar();
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    lembrix::net::setDefaultTlsClass([](lembrix::net::TcpSocket& socket) {
        return std::make_unique<lembrix::net::TlsOpenSsl>(socket);
    });
    try {
        if (options.oneSession) {
            session = std::make_shared<lembrix::mail::SmtpSession>(options.pipelining);
            if (!options.caFile.empty()) {
                session->client().sock().ssl().setCertCAFile(options.caFile);
            }
            session->client().sock().ssl().setSessionCache(tlsSessions);
        }
        // Warm-up: the first send loads the trust store and the TLS library.
        std::string composed;
        for (int i = 0; i < options.warmup; ++i) {
            if (options.composeOnly) {
                composeOne(options);
            } else {
                sendOne(options, i == 0 ? &composed : nullptr, true);
            }
        }
        if (!options.saveFile.empty()) {
            if (options.warmup == 0) {
                sendOne(options, &composed, options.count > 0);
            }
            std::ofstream(options.saveFile, std::ios::binary) << composed;
        }

        std::vector<long long> walls;
        walls.reserve(static_cast<std::size_t>(options.count));
        const long long cpuBefore = cpuMicroseconds();
        for (int i = 0; i < options.count; ++i) {
            const auto start = std::chrono::steady_clock::now();
            if (options.composeOnly) {
                composeOne(options);
            } else {
                sendOne(options, nullptr, i + 1 < options.count);
            }
            walls.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count());
        }
        const long long cpu = cpuMicroseconds() - cpuBefore;
        if (session) {
            session->end();
        }
        for (const long long wall : walls) {
            std::printf("wall_us %lld\n", wall);
        }
        std::printf("cpu_us %lld\ncount %d\n", cpu, options.count);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "smtp_send_driver: %s\n", error.what());
        return 1;
    }
    return 0;
}
