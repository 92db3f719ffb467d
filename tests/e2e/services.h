#pragma once

// The real peers of the end-to-end tests: a fresh ERP database on the fixture's MariaDB server
// (one per test, dropped afterwards), and the aiosmtpd capture server on a free loopback port,
// started per test and stopped by its pid.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDate>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "erp/erpdatabase.h"
#include "support/captureserver.h"
#include "support/childprocess.h"
#include "support/files.h"
#include "support/testca.h"
#include "testing/serviceenv.h"
#include "testing/sqlfile.h"
#include "testing/tempdir.h"

namespace lembrix::e2e {

namespace fs = std::filesystem;

inline std::chrono::year_month_day ymd(const QDate& d) {
    return std::chrono::year_month_day{std::chrono::year{d.year()},
                                       std::chrono::month{static_cast<unsigned>(d.month())},
                                       std::chrono::day{static_cast<unsigned>(d.day())}};
}

class ErpTestDatabase {
  public:
    ErpTestDatabase() : env_(testbed::readServiceEnv("LEMBRIX_MARIADB_ENV")) {
        static std::atomic<int> counter{0};
        const std::string n = std::to_string(getpid()) + "_" + std::to_string(counter++);
        name_ = "e2e_" + n;
        connection_ = "e2e-admin-" + n;
        QSqlDatabase admin =
            QSqlDatabase::addDatabase("QMYSQL", QString::fromStdString(connection_));
        admin.setConnectOptions("UNIX_SOCKET=" +
                                QString::fromStdString(env_.at("LEMBRIX_DB_SOCKET")));
        admin.setUserName("root");
        if (!admin.open()) {
            throw std::runtime_error("admin connection: " + admin.lastError().text().toStdString());
        }
        exec("create database " + name_ + " character set utf8mb4");
        exec("use " + name_);
        loadSqlFile(LEMBRIX_SOURCE_DIR "/tests/data/erp_schema.sql");
        today_ = scalar("select current_date").toDate();
        // The tests' reference date: the server's date, or the day before on a Sunday (a
        // Sunday ends the run).
        referenceDate_ = today_.dayOfWeek() == Qt::Sunday ? today_.addDays(-1) : today_;
    }

    ~ErpTestDatabase() {
        {
            QSqlDatabase admin = db();
            QSqlQuery q(admin);
            q.exec(QString::fromStdString("drop database if exists " + name_));
            for (const auto& user : users_) {
                q.exec(QString::fromStdString("drop user if exists " + user));
            }
            admin.close();
        }
        QSqlDatabase::removeDatabase(QString::fromStdString(connection_));
    }

    ErpTestDatabase(const ErpTestDatabase&) = delete;
    ErpTestDatabase& operator=(const ErpTestDatabase&) = delete;

    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] const QDate& today() const { return today_; }
    [[nodiscard]] const QDate& referenceDate() const { return referenceDate_; }
    [[nodiscard]] const std::string& host() const { return env_.at("LEMBRIX_DB_HOST"); }
    [[nodiscard]] const std::string& port() const { return env_.at("LEMBRIX_DB_PORT"); }
    [[nodiscard]] const std::string& user() const { return env_.at("LEMBRIX_DB_USER"); }
    [[nodiscard]] const std::string& password() const { return env_.at("LEMBRIX_DB_PASSWORD"); }

    void exec(const std::string& sql) {
        QSqlQuery q(db());
        if (!q.exec(QString::fromStdString(sql))) {
            throw std::runtime_error(sql + ": " + q.lastError().text().toStdString());
        }
    }

    QVariant scalar(const std::string& sql) {
        QSqlQuery q(db());
        if (!q.exec(QString::fromStdString(sql)) || !q.next()) {
            throw std::runtime_error(sql + ": " + q.lastError().text().toStdString());
        }
        return q.value(0);
    }

    // Statements separated by ";", "--" comment lines left out.
    void loadSqlFile(const std::string& path) {
        for (const std::string& sql : testbed::sqlFileStatements(path)) {
            exec(sql);
        }
    }

    void parametros(const std::string& fantasia, int boleto) {
        QSqlQuery q(db());
        q.prepare("insert into parametros (razao, fantasia, boleto) values ('Razão', ?, ?)");
        q.addBindValue(QString::fromStdString(fantasia));
        q.addBindValue(boleto);
        if (!q.exec()) {
            throw std::runtime_error(q.lastError().text().toStdString());
        }
    }

    void customer(int codigo, const std::string& razao, const std::string& email,
                  const std::string& ativo = "S") {
        QSqlQuery q(db());
        q.prepare("insert into cliente (codigo, razao, email, ativo) values (?, ?, ?, ?)");
        q.addBindValue(codigo);
        q.addBindValue(QString::fromStdString(razao));
        q.addBindValue(QString::fromStdString(email));
        q.addBindValue(QString::fromStdString(ativo));
        if (!q.exec()) {
            throw std::runtime_error(q.lastError().text().toStdString());
        }
    }

    // A receivable of customer `cliente`, due `days` after the server's date, paid by form
    // `forma`, never reminded.
    void receivable(int codigo, int cliente, int days, double valor, int parcela = 1,
                    int forma = 7) {
        exec(
            "insert into ct_receber (codigo, cliente, parcela, valor, vencimento, status, "
            "forma_pagto) values (" +
            std::to_string(codigo) + ", " + std::to_string(cliente) + ", " +
            std::to_string(parcela) + ", " + std::to_string(valor) + ", current_date + interval " +
            std::to_string(days) + " day, 'A', " + std::to_string(forma) + ")");
    }

    // The day the receivable was last reminded, if ever.
    std::optional<QDate> remindedOn(int codigo) {
        const QVariant v = scalar("select cobradoporemail from ct_receber where codigo = " +
                                  std::to_string(codigo));
        return v.isNull() ? std::nullopt : std::optional<QDate>(v.toDate());
    }

    // The run's connection settings for the fixture's account.
    [[nodiscard]] erp::ConnectionSettings settings() const {
        return {host(), std::stoi(port()), name_, user(), password()};
    }

    // A new account that may read the four tables and update nothing.
    std::pair<std::string, std::string> readOnlyUser() {
        const std::string user = "ro_" + name_.substr(4);
        const std::string password = "ro-secret";
        const std::string account = createUser(user, password);
        for (const char* table : {"ct_receber", "cliente", "parametros", "usuario"}) {
            exec("grant select on " + name_ + "." + table + " to " + account);
        }
        return {user, password};
    }

    // A new account without a password that may read and mark, for a program whose
    // password store is out of reach.
    std::string userWithoutPassword() {
        const std::string user = "np_" + name_.substr(4);
        const std::string account = createUser(user, "");
        exec("grant select, update on " + name_ + ".* to " + account);
        return user;
    }

    // A new account with this password that may read and mark.
    std::string userWithPassword(const std::string& password) {
        const std::string user = "pw_" + name_.substr(4);
        const std::string account = createUser(user, password);
        exec("grant select, update on " + name_ + ".* to " + account);
        return user;
    }

    // A new account `user` with this password and no rights yet; its 'user'@'127.0.0.1' name
    // for grants.
    std::string account(const std::string& user, const std::string& password) {
        return createUser(user + "_" + name_.substr(4), password);
    }

  private:
    std::string createUser(const std::string& user, const std::string& password) {
        const std::string account = "'" + user + "'@'127.0.0.1'";
        exec("create user " + account + " identified by '" + password + "'");
        users_.push_back(account);
        return account;
    }

    [[nodiscard]] QSqlDatabase db() const {
        return QSqlDatabase::database(QString::fromStdString(connection_), false);
    }

    testbed::ServiceEnv env_;
    std::string name_;
    std::string connection_;
    QDate today_;
    QDate referenceDate_;
    std::vector<std::string> users_;
};

// The login the capture server accepts.
inline constexpr const char* kSmtpUser = "avisos@empresa.test";
inline constexpr const char* kSmtpPassword = "smtp-secret";

// The capture server with that login, answering 550 to `refused`; with a certificate it speaks
// TLS from the first byte.
inline testsupport::CaptureServer startSmtp(const std::vector<std::string>& refused = {},
                                            const testsupport::TlsIdentity* tls = nullptr) {
    testsupport::CaptureServer::Settings settings;
    settings.mode = tls != nullptr ? "tls" : "plain";
    settings.user = kSmtpUser;
    settings.password = kSmtpPassword;
    settings.refused = refused;
    settings.identity = tls;
    return testsupport::CaptureServer(settings);
}

// Every recipient of every delivered message, in delivery order.
inline std::vector<std::string> deliveredRecipients(const testsupport::CaptureServer& smtp) {
    std::vector<std::string> out;
    for (int n = 1; n <= smtp.count(); ++n) {
        const std::vector<std::string> rcpt = smtp.envelope(n, "rcpt");
        out.insert(out.end(), rcpt.begin(), rcpt.end());
    }
    return out;
}

// What a reader of a delivered or saved message sees (decoded by Python's email package).
struct ReadMessage {
    std::string subject;
    std::string fromName;
    std::string fromAddress;
    std::string replyTo;
    std::vector<std::string> to;
    std::string rootType;
    std::vector<std::string> partTypes;
    bool bodyHasBom = false;             // the UTF-8 byte-order mark ahead of the body
    std::vector<std::string> bodyLines;  // without line ends; the final empty piece left out
};

inline ReadMessage readMessage(const fs::path& file) {
    std::string output;
    const int status = testsupport::ChildProcess::run(
        {"/usr/bin/python3", LEMBRIX_SOURCE_DIR "/tests/e2e/read_message.py", file.string()},
        &output);
    if (status != 0) {
        throw std::runtime_error("read_message.py failed: " + output);
    }
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(output)).object();
    const auto list = [&](const char* key) {
        std::vector<std::string> out;
        for (const auto& v : o.value(key).toArray()) {
            out.push_back(v.toString().toStdString());
        }
        return out;
    };
    ReadMessage m;
    m.subject = o.value("subject").toString().toStdString();
    m.fromName = o.value("from_name").toString().toStdString();
    m.fromAddress = o.value("from_address").toString().toStdString();
    m.replyTo = o.value("reply_to").toString().toStdString();
    m.to = list("to");
    m.rootType = o.value("root_type").toString().toStdString();
    m.partTypes = list("part_types");
    QString body = o.value("body").toString();
    m.bodyHasBom = body.startsWith(QChar(0xFEFF));
    if (m.bodyHasBom) {
        body.remove(0, 1);
    }
    body.replace("\r\n", "\n");
    QStringList lines = body.split('\n');
    if (!lines.isEmpty() && lines.back().isEmpty()) {
        lines.removeLast();
    }
    for (const auto& line : lines) {
        m.bodyLines.push_back(line.toStdString());
    }
    return m;
}

}  // namespace lembrix::e2e
