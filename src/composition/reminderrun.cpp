/*
 * Wires one reminder run together: a HistoryRecorder and a HistoryObserver around the caller's
 * observer, an ErpStore over the shared database, and a RunExecutor driving a transport. The
 * transport is either the one options_.transport makes, or SMTP with an optional interrupt handle
 * and OAuth tokens, paced by maxPorMinuto. The history is opened only through environment.prepare,
 * which the executor calls after the store has connected. At the end the recorder's count of
 * unwritten rows goes into the result's summary.
 */
#include "composition/reminderrun.h"

#include <utility>

#include "composition/historyobserver.h"
#include "composition/historyrecorder.h"
#include "composition/smtptransport.h"
#include "erp/databaseproblem.h"
#include "erp/erpstore.h"
#include "history/location.h"

namespace lembrix::composition {

using config::Settings;

std::string logTimeStamp(const QDateTime& now, const QLocale& locale) {
    return run::Formats(locale).timeStamp(now);
}

run::RunParameters runParameters(const Settings& settings) {
    run::RunParameters parameters;
    parameters.required = {{"host", settings.host},
                           {"banco", settings.banco},
                           {"usuarioemail", settings.usuarioEmail}};
    parameters.texts = {settings.assunto, settings.titulo, settings.rodape};
    parameters.redirecionar = settings.redirecionar;
    parameters.agrupar = settings.agrupar;
    parameters.continuarAposFalha = settings.continuarAposFalha;
    parameters.usuario = settings.usuario;
    return parameters;
}

std::unique_ptr<ScreenObserver> screenObserver(Screen& screen, const Settings& settings,
                                               const RunOptions& options) {
    return std::make_unique<ScreenObserver>(screen, run::Formats(options.locale), options.now,
                                            settings, options.words);
}

std::filesystem::path historyFileOf(const RunOptions& options) {
    // An empty path in the options means the default history location.
    return options.historyFile.empty() ? history::historyFile() : options.historyFile;
}

ReminderRun::ReminderRun(erp::ErpDatabase& database, RunOptions options)
    : database_(database), options_(std::move(options)) {}

std::string ReminderRun::lockName(const std::string& banco) {
    return erp::dispatchLockName(banco);
}

run::RunResult ReminderRun::dispararAvisos(const Settings& settings,
                                           std::chrono::year_month_day referenceDate,
                                           run::RunObserver& observer) {
    options_.pump();
    try {
        return run(settings, referenceDate, observer);
    } catch (const run::StoreError& error) {
        // The operator's sentence first, the database's own words after it.
        throw Error(erp::databaseCause(error.failure(), settings, false) + "\n" + error.what());
    }
}

run::RunResult ReminderRun::run(const Settings& settings, std::chrono::year_month_day referenceDate,
                                run::RunObserver& outer) {
    const run::Formats formats(options_.locale);
    // The recorder lives only for this call and gets a fresh run id each time; its test flag is
    // false, and the dry-run flag comes from the options.
    HistoryRecorder recorder(settings, historyFileOf(options_),
                             {stationName(), options_.program, newRunId(), options_.dryRun, false},
                             options_.now);
    HistoryObserver observer(outer, recorder, options_.now);
    erp::ErpStore store(database_, settings);

    run::RunEnvironment environment;
    environment.now = options_.now;
    environment.clock = options_.clock;
    environment.pump = options_.pump;
    // pause is copied into the lambda, so the environment does not read options_ when it sleeps.
    environment.pause = [pause = options_.pause] { std::this_thread::sleep_for(pause); };
    environment.stopRequested = options_.stopRequested;
    // Reached only once the store connected with these settings, so their port is one.
    environment.prepare = [&observer, &settings, this] {
        return observer.prepare(erp::connectionSettings(settings),
                                [this](const std::vector<std::uint32_t>& codigos) {
                                    // Earlier runs' pending rows are checked against the same
                                    // database_ the run uses.
                                    return database_.remindedOn(codigos);
                                });
    };
    run::RunExecutor executor(store, observer, formats, std::move(environment));
    const run::RunInput input{runParameters(settings), referenceDate, options_.mark};

    run::RunResult result;
    if (options_.transport) {
        // The transport made by the options lives only in this branch and is destroyed once result
        // is set.
        const std::unique_ptr<run::ReminderTransport> transport = options_.transport(settings);
        result = executor.run(input, *transport);
    } else {
        SmtpTransport server(settings, options_.pump);
        if (options_.interrupt != nullptr) {
            server.setInterruptHandle(options_.interrupt->handle());
        }
        RunTokens tokens(settings, options_.tokenStore, options_.clientSecret, options_.pump);
        // The hook is installed only for OAuth2 settings; otherwise RunTokens is never asked, and
        // it builds nothing until get() is called.
        if (settings.usesOAuth2()) {
            server.setAccessTokens(tokens.hook());
        }
        run::Waiter waiter;
        waiter.clock = options_.clock;
        waiter.sleep = options_.wait;
        waiter.pump = options_.pump;
        waiter.stopRequested = options_.stopRequested;
        // The waiter shares the run's clock, pump and stop request, so a stop also ends a
        // throttling wait.
        run::PacedTransport paced(
            server, {settings.maxPorMinuto, options_.throttleFirstWait, options_.throttleWaitBound},
            std::move(waiter), executor.notices());
        result = executor.run(input, paced);
    }
    // Read after executor.run returns, so every write that failed during the run is counted.
    result.summary.notRecorded = recorder.notRecorded();
    return result;
}

}  // namespace lembrix::composition
