// The store's connection values, read from the settings: the port, a port that is not one (a
// failure of its own kind, shown on the settings page), and the run's lock name.

#include "erp/erpstore.h"

#include <gtest/gtest.h>

#include "erp/databaseproblem.h"
#include "textutil/error.h"

namespace lembrix::erp {
namespace {

TEST(ErpStore, PortIsADecimalNumberFrom1To65535) {
    EXPECT_EQ(parsePort(" 3306\t"), 3306);
    for (const char* bad : {"", "3306x", "0", "65536", "-1", "33 06"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW((void)parsePort(bad), Error);
    }
}

TEST(ErpStore, ConnectionOfTheSettingsAndABadPort) {
    config::Settings settings;
    settings.host = "db.test";
    settings.porta = " 3307 ";
    settings.banco = "loja";
    settings.usuarioBanco = "lembrix";
    settings.senhaBanco = "s3nha";
    const ConnectionSettings connection = connectionSettings(settings);
    EXPECT_EQ(connection.host, "db.test");
    EXPECT_EQ(connection.port, 3307);
    EXPECT_EQ(connection.database, "loja");
    EXPECT_EQ(connection.user, "lembrix");
    EXPECT_EQ(connection.password, "s3nha");

    settings.porta = "3306x";
    try {
        (void)connectionSettings(settings);
        FAIL() << "a port that is not one connects";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.failure().problem, StoreProblem::InvalidPort);
        EXPECT_STREQ(error.what(), "Porta inválida: \"3306x\"");
    }
}

// Nothing reaches the database before the store connects: a bad port fails there, as a run's
// connection failure.
TEST(ErpStore, BadPortFailsWhenTheStoreConnects) {
    ErpDatabase database;
    config::Settings settings;
    settings.porta = "70000";
    ErpStore store(database, settings);
    try {
        store.connect();
        FAIL() << "connected";
    } catch (const run::StoreError& error) {
        EXPECT_EQ(error.failure().problem, StoreProblem::InvalidPort);
    }
    EXPECT_FALSE(database.isConnected());
}

TEST(ErpStore, LockNameStaysWithinTheServersLimit) {
    EXPECT_EQ(dispatchLockName("erp"), "lembrix.dispatch.erp");
    const std::string longName(64, 'x');
    EXPECT_LE(dispatchLockName(longName).size(), 64u);
    EXPECT_NE(dispatchLockName(longName), dispatchLockName(longName + "y"));
}

}  // namespace
}  // namespace lembrix::erp
