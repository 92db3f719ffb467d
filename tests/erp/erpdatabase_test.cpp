// The ERP data access against a real MariaDB server started by the test fixture. Each test works
// in a database of its own, made from the ERP schema file, so tests can run side by side.

#include "erp/erpdatabase.h"
#include "testing/sqlfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDate>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "support/silentlistener.h"
#include "testing/qtapp.h"
#include "testing/serviceenv.h"
#include "textutil/error.h"

LEMBRIX_TEST_QT_APPLICATION();

namespace lembrix::erp {
namespace {

using std::chrono::year_month_day;

year_month_day ymd(const QDate& d) {
    return year_month_day{std::chrono::year{d.year()},
                          std::chrono::month{static_cast<unsigned>(d.month())},
                          std::chrono::day{static_cast<unsigned>(d.day())}};
}

class ErpDatabaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_ = testbed::readServiceEnv("LEMBRIX_MARIADB_ENV");
        name_ = "t" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name_.begin(), name_.end(), '/', '_');
        admin_ = QSqlDatabase::addDatabase("QMYSQL", "admin");
        admin_.setHostName(QString::fromStdString(env_.at("LEMBRIX_DB_HOST")));
        admin_.setPort(std::stoi(env_.at("LEMBRIX_DB_PORT")));
        admin_.setUserName(QString::fromStdString(env_.at("LEMBRIX_DB_USER")));
        admin_.setPassword(QString::fromStdString(env_.at("LEMBRIX_DB_PASSWORD")));
        ASSERT_TRUE(admin_.open()) << admin_.lastError().text().toStdString();
        exec("drop database if exists " + name_);
        exec("create database " + name_ + " character set utf8mb4");
        exec("use " + name_);
        for (const std::string& sql :
             testbed::sqlFileStatements(LEMBRIX_SOURCE_DIR "/tests/data/erp_schema.sql")) {
            exec(sql);
        }
        today_ = scalar("select current_date").toDate();
        ASSERT_TRUE(today_.isValid());
    }

    void TearDown() override {
        if (admin_.isOpen()) {
            exec("drop database if exists " + name_);
        }
        admin_ = QSqlDatabase();
        QSqlDatabase::removeDatabase("admin");
        if (!accounts_.empty()) {
            {
                QSqlDatabase root = QSqlDatabase::database("root", false);
                QSqlQuery q(root);
                for (const auto& account : accounts_) {
                    q.exec(QString::fromStdString("drop user if exists " + account));
                }
                root.close();
            }
            QSqlDatabase::removeDatabase("root");
        }
    }

    void exec(const std::string& sql) {
        QSqlQuery q(admin_);
        ASSERT_TRUE(q.exec(QString::fromStdString(sql)))
            << sql << ": " << q.lastError().text().toStdString();
    }

    QVariant scalar(const std::string& sql) {
        QSqlQuery q(admin_);
        EXPECT_TRUE(q.exec(QString::fromStdString(sql)) && q.next())
            << sql << ": " << q.lastError().text().toStdString();
        return q.value(0);
    }

    [[nodiscard]] ConnectionSettings settings() const {
        return {env_.at("LEMBRIX_DB_HOST"), std::stoi(env_.at("LEMBRIX_DB_PORT")), name_,
                env_.at("LEMBRIX_DB_USER"), env_.at("LEMBRIX_DB_PASSWORD")};
    }

    // Settings for a new account that may read this database but not update it; made by the
    // server's root account, since the fixture's own may not grant.
    [[nodiscard]] ConnectionSettings readOnlySettings() {
        if (accounts_.empty()) {
            QSqlDatabase root = QSqlDatabase::addDatabase("QMYSQL", "root");
            root.setConnectOptions("UNIX_SOCKET=" +
                                   QString::fromStdString(env_.at("LEMBRIX_DB_SOCKET")));
            root.setUserName("root");
            EXPECT_TRUE(root.open()) << root.lastError().text().toStdString();
        }
        const std::string user =
            "ro" + std::to_string(getpid()) + "_" + std::to_string(accounts_.size());
        const std::string account = "'" + user + "'@'127.0.0.1'";
        QSqlQuery q(QSqlDatabase::database("root", false));
        for (const std::string& sql : {"create user " + account + " identified by 'ro-secret'",
                                       "grant select on " + name_ + ".* to " + account}) {
            EXPECT_TRUE(q.exec(QString::fromStdString(sql)))
                << sql << ": " << q.lastError().text().toStdString();
        }
        accounts_.push_back(account);
        ConnectionSettings readOnly = settings();
        readOnly.user = user;
        readOnly.password = "ro-secret";
        return readOnly;
    }

    // The day the receivable was last reminded; null when never.
    QVariant reminded(int codigo) {
        return scalar("select cobradoporemail from ct_receber where codigo = " +
                      std::to_string(codigo));
    }

    // A receivable due `days` after the server's date; `reminded` is the offset of its last
    // reminder, or empty when it was never reminded.
    void receivable(int codigo, int cliente, int days, const std::string& status = "A",
                    int forma = 7, const std::string& reminded = "null") {
        exec(
            "insert into ct_receber (codigo, cliente, parcela, valor, vencimento, status, "
            "forma_pagto, cobradoporemail) values (" +
            std::to_string(codigo) + ", " + std::to_string(cliente) + ", " +
            std::to_string(codigo % 10 + 1) + ", " + std::to_string(codigo) + ".25, " +
            "current_date + interval " + std::to_string(days) + " day, '" + status + "', " +
            std::to_string(forma) + ", " +
            (reminded == "null" ? "null" : "current_date + interval " + reminded + " day") + ")");
    }

    testbed::ServiceEnv env_;
    std::string name_;
    QSqlDatabase admin_;
    QDate today_;
    std::vector<std::string> accounts_;
};

std::vector<std::uint32_t> codigos(const std::vector<Receivable>& rows) {
    std::vector<std::uint32_t> out;
    for (const auto& r : rows) {
        out.push_back(r.codigo);
    }
    return out;
}

TEST_F(ErpDatabaseTest, SelectsTheReceivablesDueAndOrdersThemByCustomer) {
    exec("insert into parametros values ('Empresa Ltda', 'Empresa', 7)");
    exec(
        "insert into cliente (codigo, razao, email, ativo) values "
        "(1, 'Beatriz', 'b@exemplo.com', 'S'), (2, 'Ana', 'a@exemplo.com', 'S'), "
        "(3, 'Carlos', 'c@exemplo.com', 'N'), (4, 'Daniel', '', 'S'), "
        "(5, 'Eva', null, 'S'), (6, 'Zeca', 'z1@exemplo.com;z2@exemplo.com', 'S')");
    receivable(10, 1, 0);                // due today
    receivable(11, 2, 3);                // due in three days
    receivable(12, 2, 4);                // too late
    receivable(13, 2, -1);               // overdue since yesterday
    receivable(14, 3, 1);                // inactive customer
    receivable(15, 4, 1);                // empty e-mail text
    receivable(16, 5, 1);                // no e-mail text at all
    receivable(17, 1, 1, "B");           // not open
    receivable(18, 1, 2, "A", 8);        // another payment form
    receivable(19, 6, 2, "A", 7, "-1");  // reminded yesterday
    receivable(20, 6, 1, "A", 7, "0");   // reminded today
    receivable(21, 99, 1);               // no customer row

    ErpDatabase db;
    db.connect(settings());
    const Parametros p = db.openParametros();
    EXPECT_EQ(p.fantasia, "Empresa");
    EXPECT_EQ(p.razao, "Empresa Ltda");
    EXPECT_EQ(p.boleto, 7);
    db.openUsuario(0);

    const auto today = db.openReceber(p.boleto, ymd(today_));
    EXPECT_EQ(codigos(today), (std::vector<std::uint32_t>{11, 10, 19}));
    ASSERT_EQ(today.size(), 3u);
    EXPECT_EQ(today[0].razao, "Ana");
    EXPECT_EQ(today[0].parcela, 2u);
    EXPECT_DOUBLE_EQ(today[0].valor, 11.25);
    EXPECT_EQ(today[0].vencimento, ymd(today_.addDays(3)));
    EXPECT_EQ(today[0].email, "a@exemplo.com");
    EXPECT_EQ(today[1].vencimento, ymd(today_));
    EXPECT_EQ(today[2].email, "z1@exemplo.com;z2@exemplo.com");

    // With tomorrow as the reference date, what was reminded today comes again.
    auto tomorrow = db.openReceber(p.boleto, ymd(today_.addDays(1)));
    ASSERT_EQ(tomorrow.size(), 4u);
    EXPECT_EQ(tomorrow[0].codigo, 11u);
    EXPECT_EQ(tomorrow[1].codigo, 10u);
    auto zeca = codigos({tomorrow.begin() + 2, tomorrow.end()});
    std::sort(zeca.begin(), zeca.end());
    EXPECT_EQ(zeca, (std::vector<std::uint32_t>{19, 20}));

    EXPECT_TRUE(db.openReceber(8, ymd(today_)).empty() == false);
    EXPECT_EQ(codigos(db.openReceber(8, ymd(today_))), (std::vector<std::uint32_t>{18}));
}

TEST_F(ErpDatabaseTest, MarkingRemindsAReceivableAtMostOnceADay) {
    exec("insert into cliente (codigo, razao, email, ativo) values (1, 'Ana', 'a@x.com', 'S')");
    for (const int codigo : {30, 31, 32, 33}) {
        receivable(codigo, 1, 1);
    }
    const auto reminded = [&](int codigo) {
        return scalar("select cobradoporemail from ct_receber where codigo = " +
                      std::to_string(codigo));
    };

    ErpDatabase db;
    db.connect(settings());
    db.markReminded(30);
    EXPECT_EQ(reminded(30).toDate(), today_);
    EXPECT_TRUE(reminded(31).isNull());
    EXPECT_EQ(db.openReceber(7, ymd(today_)).size(), 3u);
    EXPECT_EQ(db.openReceber(7, ymd(today_.addDays(1))).size(), 4u);

    // Further markings on the same connection, and after the next run's new connection.
    db.markReminded(31);
    db.disconnect();
    db.connect(settings());
    db.markReminded(32);
    EXPECT_EQ(reminded(31).toDate(), today_);
    EXPECT_EQ(reminded(32).toDate(), today_);
    EXPECT_TRUE(reminded(33).isNull());
    db.disconnect();
    EXPECT_THROW(db.markReminded(33), Error);
}

// The marking in two halves: sent, then its answer read later; the connection serves other
// statements again once the answer is read, a refusal comes with the answer, and a new
// connection drops an answer still unread.
TEST_F(ErpDatabaseTest, MarkingInTwoHalvesAnswersWhenFinished) {
    exec("insert into cliente (codigo, razao, email, ativo) values (1, 'Ana', 'a@x.com', 'S')");
    for (const int codigo : {40, 41, 42, 43}) {
        receivable(codigo, 1, 1);
    }
    exec(
        "create trigger refuse_42 before update on ct_receber for each row "
        "if new.codigo = 42 then signal sqlstate '45000' set message_text = 'recusada'; end if");
    const auto reminded = [&](int codigo) {
        return scalar("select cobradoporemail from ct_receber where codigo = " +
                      std::to_string(codigo));
    };

    ErpDatabase db;
    db.connect(settings());
    db.startMarking({40});
    EXPECT_TRUE(db.markingPending());
    db.startMarking({41});  // reads the answer to 40 first
    db.finishMarking();
    EXPECT_FALSE(db.markingPending());
    db.finishMarking();  // nothing pending: nothing happens
    EXPECT_EQ(reminded(40).toDate(), today_);
    EXPECT_EQ(reminded(41).toDate(), today_);
    EXPECT_EQ(db.openReceber(7, ymd(today_)).size(), 2u);

    db.startMarking({42});
    try {
        db.finishMarking();
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("recusada"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(reminded(42).isNull());
    EXPECT_EQ(db.openReceber(7, ymd(today_)).size(), 2u);

    db.startMarking({43});
    db.connect(settings());
    EXPECT_FALSE(db.markingPending());
    EXPECT_NO_THROW((void)db.openReceber(7, ymd(today_)));
    db.disconnect();
    EXPECT_THROW(db.startMarking({43}), Error);
}

TEST_F(ErpDatabaseTest, EmptyParametersGiveFormZeroAndNoTradeName) {
    ErpDatabase db;
    db.connect(settings());
    const Parametros p = db.openParametros();
    EXPECT_EQ(p.boleto, 0);
    EXPECT_EQ(p.fantasia, "");
    EXPECT_EQ(p.razao, "");
    EXPECT_NO_THROW(db.openUsuario(5));
    EXPECT_TRUE(db.openReceber(p.boleto, ymd(today_)).empty());
}

// Names stored in a latin1 and in a utf8mb4 table reach the program as the same text. The rows
// go in as raw bytes of each charset, so no conversion on the way in can hide one on the way out.
TEST_F(ErpDatabaseTest, TextsArriveAsTheProgramsTextWhateverTheTableCharset) {
    struct Case {
        const char* charset;
        const char* razaoHex;  // the name's bytes in that charset
        const char* emailHex;
        std::string razao;
        std::string email;
    };
    const std::vector<Case> cases = {
        {"latin1", "4A6F73E920436F6E636569E7E36F", "6AF36140657870", "José Conceição", "jóa@exp"},
        {"utf8mb4", "C581C3B364C5BA20F09F9880204AC3A1", "C3A7406578", "Łódź 😀 Já", "ç@ex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.charset);
        exec("delete from ct_receber");
        exec("delete from cliente");
        exec(std::string("alter table cliente convert to character set ") + c.charset);
        exec(std::string("insert into cliente (codigo, razao, email, ativo) values (1, ") +
             "convert(X'" + c.razaoHex + "' using " + c.charset + "), convert(X'" + c.emailHex +
             "' using " + c.charset + "), 'S')");
        EXPECT_EQ(scalar("select hex(razao) from cliente").toString().toStdString(), c.razaoHex);
        receivable(40, 1, 1);

        ErpDatabase db;
        db.connect(settings());
        const auto rows = db.openReceber(7, ymd(today_));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].razao, c.razao);
        EXPECT_EQ(rows[0].email, c.email);
    }
}

TEST_F(ErpDatabaseTest, ConnectFailuresThrowWithoutThePassword) {
    const ConnectionSettings good = settings();
    struct Case {
        const char* name;
        ConnectionSettings settings;
    };
    ConnectionSettings wrongPassword = good;
    wrongPassword.password = "senha-errada-123";
    ConnectionSettings noDatabase = good;
    noDatabase.database = name_ + "_inexistente";
    ConnectionSettings closedPort = good;
    closedPort.port = 1;  // nothing listens on a privileged port here
    for (const auto& c : {Case{"wrong password", wrongPassword}, Case{"no database", noDatabase},
                          Case{"closed port", closedPort}}) {
        SCOPED_TRACE(c.name);
        ErpDatabase db;
        try {
            db.connect(c.settings);
            ADD_FAILURE() << "connected";
        } catch (const Error& e) {
            EXPECT_STRNE(e.what(), "");
            EXPECT_EQ(std::string(e.what()).find(c.settings.password), std::string::npos)
                << e.what();
        }
        EXPECT_FALSE(db.isConnected());
        EXPECT_THROW((void)db.openParametros(), Error);
    }

    // A connection that failed and one that was closed both come back with good settings.
    ErpDatabase db;
    EXPECT_THROW(db.connect(wrongPassword), Error);
    db.connect(good);
    EXPECT_TRUE(db.isConnected());
    db.disconnect();
    EXPECT_FALSE(db.isConnected());
    EXPECT_THROW((void)db.openParametros(), Error);
    db.disconnect();  // nothing happens when not connected
    db.connect(good);
    EXPECT_NO_THROW((void)db.openParametros());
}

TEST_F(ErpDatabaseTest, DatabaseErrorsAreThrownWithTheirText) {
    ErpDatabase db;
    db.connect(settings());
    exec("drop table ct_receber");
    try {
        (void)db.openReceber(7, ymd(today_));
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("ct_receber"), std::string::npos) << e.what();
    }
    EXPECT_THROW(db.markReminded(1), Error);
}

// Runs `step` on a thread; true when it ended (a bound for a broken program, far above the
// waits under test, so that a hang fails the test instead of holding the suite).
bool endsWithin(std::chrono::seconds bound, std::function<void()> step) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    std::thread([step = std::move(step), done] {
        step();
        done->set_value();
    }).detach();
    return future.wait_for(bound) == std::future_status::ready;
}

TEST_F(ErpDatabaseTest, SilentServerEndsTheConnectWithAnError) {
    testsupport::SilentListener silent;
    ConnectionSettings settings = this->settings();
    settings.port = silent.port();
    settings.connectTimeout = std::chrono::seconds(2);
    settings.readTimeout = std::chrono::seconds(2);
    auto error = std::make_shared<std::string>();
    auto connected = std::make_shared<bool>(false);
    ASSERT_TRUE(endsWithin(std::chrono::seconds(90), [settings, error, connected] {
        ErpDatabase db;
        try {
            db.connect(settings);
            *connected = true;
        } catch (const Error& e) {
            *error = e.what();
        }
    })) << "the connect to a silent server never ended";
    EXPECT_FALSE(*connected);
    EXPECT_FALSE(error->empty());
}

// A query that the server does not answer (here it waits for a table another session has
// locked) ends with the database's error once the read bound has passed.
TEST_F(ErpDatabaseTest, UnansweredQueryEndsWithAnError) {
    ConnectionSettings settings = this->settings();
    settings.readTimeout = std::chrono::seconds(2);
    exec("lock tables parametros write");
    auto error = std::make_shared<std::string>();
    // A connection belongs to the thread that made it: connect and query on the same one.
    const bool ended = endsWithin(std::chrono::seconds(90), [settings, error] {
        ErpDatabase db;
        try {
            db.connect(settings);
            (void)db.openParametros();
        } catch (const Error& e) {
            *error = e.what();
        }
    });
    exec("unlock tables");
    ASSERT_TRUE(ended) << "the query never ended";
    EXPECT_FALSE(error->empty());
}

TEST_F(ErpDatabaseTest, PortOutsideTheRangeIsRefusedWithItsReason) {
    for (const int port : {0, -1, 65536}) {
        SCOPED_TRACE(port);
        ConnectionSettings settings = this->settings();
        settings.port = port;
        ErpDatabase db;
        try {
            db.connect(settings);
            ADD_FAILURE() << "connected";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Porta inválida: " + std::to_string(port) + " (fora de 1 a 65535)");
        }
        EXPECT_FALSE(db.isConnected());
    }
}

// One marking of several receivables (one message's) marks them all in one transaction: a
// refusal of any of them leaves every one unmarked, also those before it, and the main
// connection serves other statements while a marking is out.
TEST_F(ErpDatabaseTest, MarkingSeveralReceivablesAtOnce) {
    exec("insert into cliente (codigo, razao, email, ativo) values (1, 'Ana', 'a@x.com', 'S')");
    for (const int codigo : {50, 51, 52, 53, 60, 61, 62}) {
        receivable(codigo, 1, 1);
    }
    exec(
        "create trigger refuse_61 before update on ct_receber for each row "
        "if new.codigo = 61 then signal sqlstate '45000' set message_text = 'recusada'; end if");

    ErpDatabase db;
    db.connect(settings());
    db.startMarking({50, 51, 52});
    EXPECT_TRUE(db.markingPending());
    // The run reads and locks on its own connection while the marking is out.
    EXPECT_NO_THROW((void)db.openReceber(7, ymd(today_)));
    EXPECT_TRUE(db.tryNamedLock(name_));
    db.finishMarking();
    EXPECT_FALSE(db.markingPending());
    for (const int codigo : {50, 51, 52}) {
        EXPECT_EQ(reminded(codigo).toDate(), today_) << codigo;
    }
    EXPECT_TRUE(reminded(53).isNull());

    db.startMarking({60, 61, 62});
    try {
        db.finishMarking();
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("recusada"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(db.markingPending());
    for (const int codigo : {60, 61, 62}) {
        EXPECT_TRUE(reminded(codigo).isNull()) << codigo;
    }

    // Nothing to mark leaves nothing pending; the connection still marks after the refusal, and
    // the rolled back transaction holds no row of it.
    db.startMarking({});
    EXPECT_FALSE(db.markingPending());
    db.markReminded(62);
    EXPECT_EQ(reminded(62).toDate(), today_);
    db.startMarking({53, 60});
    db.finishMarking();
    auto left = codigos(db.openReceber(7, ymd(today_)));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::uint32_t>{61}));
}

// A marking the server refuses throws the database's own text when it is finished, and the
// main connection goes on unharmed.
TEST_F(ErpDatabaseTest, RefusedMarkingThrowsTheDatabasesText) {
    struct Case {
        const char* name;
        bool readOnly;   // an account without the UPDATE grant
        bool markFirst;  // the marking's statement already prepared before the refusal
        bool dropTable;
        const char* expected;  // in the database's text
    };
    const std::vector<Case> cases = {
        {"no update grant", true, false, false, "UPDATE command denied"},
        {"table dropped before the first marking", false, false, true, "ct_receber"},
        {"table dropped after a marking", false, true, true, "ct_receber"},
    };
    exec("create table ct_receber_empty like ct_receber");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("create table if not exists ct_receber like ct_receber_empty");
        exec("delete from ct_receber");
        receivable(70, 1, 1);
        receivable(71, 1, 1);
        ErpDatabase db;
        db.connect(c.readOnly ? readOnlySettings() : settings());
        if (c.markFirst) {
            db.markReminded(70);
        }
        if (c.dropTable) {
            exec("drop table ct_receber");
        }
        db.startMarking({71});
        try {
            db.finishMarking();
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
        EXPECT_FALSE(db.markingPending());
        EXPECT_NO_THROW((void)db.openParametros());
        if (!c.dropTable) {
            EXPECT_TRUE(reminded(71).isNull());
        }
    }
}

// The marking's connection killed on the server while its statement waits for a row lock: the
// answer is an error, not a wait for good, and the next marking opens a new connection.
TEST_F(ErpDatabaseTest, KilledMarkingConnectionThrowsInsteadOfHanging) {
    receivable(80, 1, 1);
    receivable(81, 1, 1);
    auto db = std::make_unique<ErpDatabase>();
    db->connect(settings());
    db->markReminded(80);

    exec("start transaction");
    exec("select codigo from ct_receber where codigo = 81 for update");
    db->startMarking({81});
    // The marking's connection, found from the server's side by the statement it runs.
    QVariant id;
    for (int i = 0; i < 6000 && !id.isValid(); ++i) {
        QSqlQuery q(admin_);
        ASSERT_TRUE(q.exec(
            QString::fromStdString("select id from information_schema.processlist where db = '" +
                                   name_ + "' and info like 'update ct\\_receber%'")))
            << q.lastError().text().toStdString();
        if (q.next()) {
            id = q.value(0);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_TRUE(id.isValid()) << "the marking never reached the server";
    exec("kill " + id.toString().toStdString());

    auto error = std::make_shared<std::string>();
    ErpDatabase* marking = db.get();
    const bool ended = endsWithin(std::chrono::seconds(90), [marking, error] {
        try {
            marking->finishMarking();
        } catch (const Error& e) {
            *error = e.what();
        }
    });
    exec("rollback");
    if (!ended) {
        (void)db.release();  // left to the thread that still waits on it
        FAIL() << "the killed marking never answered";
    }
    EXPECT_FALSE(error->empty());
    EXPECT_FALSE(db->markingPending());
    EXPECT_TRUE(reminded(81).isNull());

    db->markReminded(81);
    EXPECT_EQ(reminded(81).toDate(), today_);
}

// The named lock belongs to the main connection: markings on their own connection, before and
// while it is held, neither take nor release it.
TEST_F(ErpDatabaseTest, NamedLockStaysWithTheMainConnection) {
    receivable(90, 1, 1);
    receivable(91, 1, 1);
    const std::string lock = name_ + "_lock";
    ErpDatabase db;
    ErpDatabase other;
    db.connect(settings());
    other.connect(settings());
    db.markReminded(90);
    ASSERT_TRUE(db.tryNamedLock(lock));
    const QVariant holder = scalar("select is_used_lock('" + lock + "')");
    db.startMarking({91});
    EXPECT_FALSE(other.tryNamedLock(lock));
    db.finishMarking();
    EXPECT_EQ(scalar("select is_used_lock('" + lock + "')"), holder);
    EXPECT_FALSE(other.tryNamedLock(lock));
    db.releaseNamedLock(lock);
    EXPECT_TRUE(other.tryNamedLock(lock));
    other.releaseNamedLock(lock);
}

// The marking's thread ends with disconnect, connect and the destructor; a marking handed over
// before the end is still carried out.
TEST_F(ErpDatabaseTest, NoMarkingThreadOutlivesItsDatabase) {
    const auto threads = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator());
    };
    // A joined thread leaves the process's list a moment after the join returns.
    const auto settlesAt = [&](long expected) {
        for (int i = 0; i < 1000 && threads() != expected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return threads() == expected;
    };
    for (const int codigo : {100, 101, 102, 103}) {
        receivable(codigo, 1, 1);
    }
    // A runtime that starts a helper thread with a process's first thread (ThreadSanitizer's)
    // has it before the count.
    std::thread([] {}).join();
    const long before = threads();
    {
        ErpDatabase db;
        db.connect(settings());
        db.markReminded(100);
        EXPECT_EQ(threads(), before + 1);
        db.disconnect();
        EXPECT_TRUE(settlesAt(before)) << "after disconnect";
        db.connect(settings());
        db.startMarking({101});
        db.connect(settings());
        EXPECT_TRUE(settlesAt(before)) << "after connect";
        db.startMarking({102, 103});
    }
    EXPECT_TRUE(settlesAt(before)) << "after the destructor";
    for (const int codigo : {101, 102, 103}) {
        EXPECT_EQ(reminded(codigo).toDate(), today_) << codigo;
    }
}

}  // namespace
}  // namespace lembrix::erp
