#include "erp/markingworker.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <utility>

#include "erp/databaseproblem.h"
#include "textutil/error.h"

namespace lembrix::erp {

namespace {

const QString kMarkReminded =
    QStringLiteral("update ct_receber set cobradoporemail = current_date where codigo = ?");

// The client's and the server's numbers for a connection that is gone: the server went away or
// was lost mid-query, the connection was killed, or it was closed for being idle too long.
bool connectionLost(const QSqlError& error) {
    const QString code = error.nativeErrorCode();
    return code == QLatin1String("2006") || code == QLatin1String("2013") ||
           code == QLatin1String("2055") || code == QLatin1String("1927") ||
           code == QLatin1String("4031");
}

// The driver reads a prepared statement's error as Latin-1, while the connection speaks UTF-8:
// a message of the server's (a trigger's, in the operator's language) is read back as UTF-8
// when its bytes are UTF-8.
std::string statementErrorText(const QSqlError& error) {
    const QString database = error.databaseText();
    bool latin1 = true;
    for (const QChar c : database) {
        latin1 = latin1 && c.unicode() <= 0xFF;
    }
    if (latin1) {
        const QByteArray bytes = database.toLatin1();
        const QString decoded = QString::fromUtf8(bytes);
        if (!decoded.contains(QChar::ReplacementCharacter) && decoded.toUtf8() == bytes) {
            return (decoded + ' ' + error.driverText()).trimmed().toStdString();
        }
    }
    return error.text().toStdString();
}

// The thread's connection and its prepared marking, both made on first use.
class MarkingConnection {
  public:
    explicit MarkingConnection(const ConnectionSettings& settings) {
        static std::atomic<int> counter{0};
        name_ = QStringLiteral("lembrix-erp-marking-%1").arg(counter.fetch_add(1));
        addMysqlConnection(name_);
        QSqlDatabase database = QSqlDatabase::database(name_, false);
        configureConnection(database, settings);
    }

    ~MarkingConnection() {
        drop();
        removeMysqlConnection(name_);
    }

    MarkingConnection(const MarkingConnection&) = delete;
    MarkingConnection& operator=(const MarkingConnection&) = delete;

    // Marks the receivables, several of them in one transaction; the database's error of the
    // first failure, or nothing.
    [[nodiscard]] std::optional<MarkingError> mark(const std::vector<std::uint32_t>& codigos) {
        if (!statement_) {
            QSqlDatabase database = QSqlDatabase::database(name_, false);
            if (!database.isOpen()) {
                if (!database.open()) {
                    return errorOf(database.lastError(), database.lastError().text());
                }
                if (const std::optional<QSqlError> error = useUtf8(database)) {
                    database.close();
                    return errorOf(*error, error->text());
                }
            }
            QSqlQuery query(database);
            query.setForwardOnly(true);
            if (!query.prepare(kMarkReminded)) {
                return failed(query.lastError());
            }
            statement_.emplace(std::move(query));
        }
        // The receivables of one message are marked together: all of them, or none, so that a
        // failure leaves the whole message to be sent again by a later run. One alone needs no
        // transaction of its own.
        QSqlDatabase database = QSqlDatabase::database(name_, false);
        const bool together = codigos.size() > 1;
        if (together && !database.transaction()) {
            return failed(database.lastError());
        }
        for (const std::uint32_t codigo : codigos) {
            statement_->bindValue(0, QVariant(codigo));
            if (!statement_->exec()) {
                const QSqlError error = statement_->lastError();
                if (together) {
                    rollBack(database, error);
                }
                return failed(error);
            }
        }
        if (together && !database.commit()) {
            const QSqlError error = database.lastError();
            rollBack(database, error);
            return failed(error);
        }
        return std::nullopt;
    }

  private:
    // Undoes what the transaction marked. A connection that is gone took its transaction with
    // it on the server: nothing is asked of it.
    static void rollBack(QSqlDatabase& database, const QSqlError& error) {
        if (!connectionLost(error)) {
            database.rollback();
        }
    }

    // A connection that is gone is dropped, so that the next marking opens a new one.
    MarkingError failed(const QSqlError& error) {
        if (connectionLost(error)) {
            drop();
        }
        return {statementErrorText(error), error.nativeErrorCode().toInt()};
    }

    static MarkingError errorOf(const QSqlError& error, const QString& text) {
        return {text.toStdString(), error.nativeErrorCode().toInt()};
    }

    // Closes the connection before its statement goes: the client library then forgets the
    // statement instead of asking a server that may be gone to free it.
    void drop() {
        QSqlDatabase::database(name_, false).close();
        statement_.reset();
    }

    QString name_;
    std::optional<QSqlQuery> statement_;
};

std::mutex& connectionsMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

void addMysqlConnection(const QString& name) {
    const std::lock_guard lock(connectionsMutex());
    QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), name);
}

void removeMysqlConnection(const QString& name) {
    const std::lock_guard lock(connectionsMutex());
    QSqlDatabase::removeDatabase(name);
}

void configureConnection(QSqlDatabase& database, const ConnectionSettings& settings) {
    // The driver takes whole seconds, at least one.
    const auto seconds = [](std::chrono::seconds value) {
        return QString::number(std::max<long long>(1, value.count()));
    };
    database.setConnectOptions(
        QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=%1;MYSQL_OPT_READ_TIMEOUT=%2;"
                       "MYSQL_OPT_WRITE_TIMEOUT=%3")
            .arg(seconds(settings.connectTimeout), seconds(settings.readTimeout),
                 seconds(settings.writeTimeout)));
    database.setHostName(QString::fromStdString(settings.host));
    database.setPort(settings.port);
    database.setDatabaseName(QString::fromStdString(settings.database));
    database.setUserName(QString::fromStdString(settings.user));
    database.setPassword(QString::fromStdString(settings.password));
}

std::optional<QSqlError> useUtf8(QSqlDatabase& database) {
    // Servers before MySQL 5.5.3 know only the three-byte "utf8".
    QSqlQuery names(database);
    if (names.exec(QStringLiteral("set names utf8mb4")) ||
        names.exec(QStringLiteral("set names utf8"))) {
        return std::nullopt;
    }
    return names.lastError();
}

MarkingWorker::MarkingWorker(ConnectionSettings settings)
    : thread_([this, settings = std::move(settings)] { run(settings); }) {}

MarkingWorker::~MarkingWorker() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    toWorker_.notify_one();
    thread_.join();
}

void MarkingWorker::start(std::vector<std::uint32_t> codigos) {
    {
        const std::lock_guard lock(mutex_);
        if (pending_) {
            throw Error("A marcação anterior ainda não foi concluída.");
        }
        job_ = std::move(codigos);
        error_.reset();
        jobWaiting_ = true;
        busy_ = true;
        pending_ = true;
    }
    toWorker_.notify_one();
}

void MarkingWorker::finish() {
    std::unique_lock lock(mutex_);
    if (!pending_) {
        return;
    }
    // The thread answers within the connection's time-outs.
    toOwner_.wait(lock, [this] { return !busy_; });
    pending_ = false;
    if (error_) {
        const MarkingError error = std::move(*error_);
        error_.reset();
        throw DatabaseError(error.text, error.code, {{"update (cobradoporemail)", "ct_receber"}});
    }
}

bool MarkingWorker::pending() const {
    const std::lock_guard lock(mutex_);
    return pending_;
}

void MarkingWorker::run(const ConnectionSettings& settings) {
    MarkingConnection connection(settings);
    for (;;) {
        std::vector<std::uint32_t> job;
        {
            std::unique_lock lock(mutex_);
            toWorker_.wait(lock, [this] { return jobWaiting_ || stopping_; });
            // A marking handed over is carried out even when the owner is leaving: its
            // reminders went out.
            if (!jobWaiting_) {
                return;
            }
            job = std::move(job_);
            job_.clear();
            jobWaiting_ = false;
        }
        std::optional<MarkingError> error = connection.mark(job);
        {
            const std::lock_guard lock(mutex_);
            error_ = std::move(error);
            busy_ = false;
        }
        toOwner_.notify_all();
    }
}

}  // namespace lembrix::erp
