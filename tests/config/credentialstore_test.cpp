// The credential store against a real gnome-keyring in a private D-Bus session started by the
// test fixture, and the migration of a plain SENHAEMAIL into it.

#include "config/credentialstore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QProcess>
#include <fstream>
#include <sstream>

#include "config/settingsstore.h"
#include "support/files.h"
#include "testing/qtapp.h"
#include "testing/serviceenv.h"
#include "testing/tempdir.h"

LEMBRIX_TEST_QT_APPLICATION();

namespace lembrix::config {
namespace {

using Status = CredentialStore::Status;

// Gives each test its own keyring service name and a temporary folder for ERP.INI files, so
// entries and files never carry over from one test to the next.
class KeyringTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Reads the settings named by LEMBRIX_KEYRING_ENV and exports them into this process, so
        // the CredentialStore and the secret-tool child started by lookedUp, which inherits the
        // environment, reach the same Secret Service.
        testbed::exportServiceEnv(testbed::readServiceEnv("LEMBRIX_KEYRING_ENV"));
        // A service name of this test alone, so that tests can run side by side.
        service_ = std::string("LembrixTest-") + std::to_string(getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    // What the Secret Service itself holds for an entry, asked through another client.
    static std::string lookedUp(const std::string& service, const std::string& key) {
        // Looks the entry up by server = service name and user = key, so a match also shows that
        // the store files its entries under those two attributes.
        QProcess tool;
        tool.start("secret-tool", {"lookup", "server", QString::fromStdString(service), "user",
                                   QString::fromStdString(key)});
        // Waits with no time limit; if nothing is found the output is empty, which no expected
        // secret equals.
        tool.waitForFinished(-1);
        return tool.readAllStandardOutput().toStdString();
    }

    // The process id and the test name together keep the name unique when test binaries or tests
    // run in parallel.
    std::string service_;
    testbed::TempDir dir_;
};

TEST_F(KeyringTest, WritesReadsAndRemovesEntries) {
    const CredentialStore store(service_);
    // The service name is new, so nothing can be stored under it yet.
    EXPECT_EQ(store.read(CredentialStore::kSmtpPasswordKey).status, Status::NotFound);

    // Accents, spaces and a symbol outside Latin-1 check that the secret makes the round trip as
    // UTF-8 byte for byte.
    const std::string secret = "sênha com espaço ✓";
    ASSERT_EQ(store.write(CredentialStore::kSmtpPasswordKey, secret).status, Status::Ok);
    ASSERT_EQ(store.write(CredentialStore::kDatabasePasswordKey, "do-banco").status, Status::Ok);
    EXPECT_EQ(lookedUp(service_, CredentialStore::kSmtpPasswordKey), secret);

    // A separate instance reads it back, so the value comes from the keyring and not from anything
    // held in `store`.
    const auto read = CredentialStore(service_).read(CredentialStore::kSmtpPasswordKey);
    EXPECT_EQ(read.status, Status::Ok);
    EXPECT_EQ(read.secret, secret);
    EXPECT_EQ(store.read(CredentialStore::kDatabasePasswordKey).secret, "do-banco");
    // Another service name does not see them.
    EXPECT_EQ(CredentialStore(service_ + "-outro").read(CredentialStore::kSmtpPasswordKey).status,
              Status::NotFound);

    // Writing an existing key replaces its secret; the read below would show a leftover old value.
    ASSERT_EQ(store.write(CredentialStore::kSmtpPasswordKey, "trocada").status, Status::Ok);
    EXPECT_EQ(store.read(CredentialStore::kSmtpPasswordKey).secret, "trocada");

    EXPECT_EQ(store.remove(CredentialStore::kSmtpPasswordKey).status, Status::Ok);
    EXPECT_EQ(store.read(CredentialStore::kSmtpPasswordKey).status, Status::NotFound);
    // Removing a key that is already gone may report Ok or NotFound; only Unavailable would be
    // wrong.
    EXPECT_NE(store.remove(CredentialStore::kSmtpPasswordKey).status, Status::Unavailable);
    EXPECT_EQ(store.remove(CredentialStore::kDatabasePasswordKey).status, Status::Ok);
}

TEST_F(KeyringTest, PlainSmtpPasswordMovesToTheStoreOnSave) {
    const auto ini = dir_.path() / "ERP.INI";
    // The temporary stream is flushed and closed at the end of this statement, before load opens
    // the file.
    std::ofstream(ini) << "[LEMBRIX]\nHOST=db\nSENHAEMAIL=antiga\nSSL=0\n[OUTRA]\nX=1\n";

    SettingsStore first{SettingsFile(ini), CredentialStore(service_)};
    auto loaded = first.load();
    EXPECT_TRUE(loaded.notices.empty());
    EXPECT_EQ(loaded.settings.senhaEmail, "antiga");
    EXPECT_EQ(loaded.settings.senhaBanco, "");
    loaded.settings.senhaBanco = "do-banco";
    // save returns its notices; an empty list means both passwords went into the store.
    EXPECT_TRUE(first.save(loaded.settings).empty());

    // SENHAEMAIL is gone and the missing keys are appended, with their default values, after the
    // last line of [LEMBRIX] and before [OUTRA], which stays as it was.
    EXPECT_EQ(testsupport::readFileBytes(ini),
              "[LEMBRIX]\nHOST=db\nSSL=0\n"
              "EMPRESA=1\nUSUARIO=0\nBANCO=erp\nPORTA=3306\nUSUARIOBANCO=\n"
              "HOSTEMAIL=smtp.example.com\nPORTAEMAIL=465\n"
              "USUARIOEMAIL=avisos@example.com\nTLS=1\nASSUNTO=\nTITULO=\n"
              "RODAPE=\n[OUTRA]\nX=1\n");
    // The migrated password is filed under a key built from the SMTP user and host, here the
    // defaults written above.
    const std::string smtpKey =
        CredentialStore::smtpPasswordKey("avisos@example.com", "smtp.example.com");
    EXPECT_EQ(lookedUp(service_, smtpKey), "antiga");

    SettingsStore second{SettingsFile(ini), CredentialStore(service_)};
    const auto again = second.load();
    EXPECT_EQ(again.settings.senhaEmail, "antiga");
    EXPECT_EQ(again.settings.senhaBanco, "do-banco");
    // The store was reachable, so no password is kept for the session only.
    EXPECT_FALSE(second.sessionOnlyPasswords());

    // Once the store holds a password, an old plain value in the file no longer counts.
    std::ofstream(ini, std::ios::app) << "[LEMBRIX]\n";  // a second section is never read
    std::string bytes = testsupport::readFileBytes(ini);
    // find hits the SSL=0 of the first section, so the stale plain value lands in the section that
    // is read.
    bytes.insert(bytes.find("SSL=0"), "SENHAEMAIL=velha\n");
    std::ofstream(ini, std::ios::trunc) << bytes;
    EXPECT_EQ(
        SettingsStore(SettingsFile(ini), CredentialStore(service_)).load().settings.senhaEmail,
        "antiga");

    // Removes the keyed entries so they do not stay in the keyring; the database key uses the
    // default port 3306 and database erp.
    const CredentialStore cleanup(service_);
    (void)cleanup.remove(smtpKey);
    (void)cleanup.remove(CredentialStore::databasePasswordKey("db", "3306", "erp"));
}

// Two companies set up under one account: each installation's passwords stay its own.
TEST_F(KeyringTest, TwoInstallationsKeepTheirOwnPasswords) {
    struct Installation {
        const char* folder;
        const char* file;
        const char* smtp;
        const char* database;
    };
    // a and b share the database host and the SMTP server; c reuses a's database name and SMTP
    // user but has another port and SMTP server, so a key missing any of these parts would
    // collide.
    const Installation installations[] = {
        {"a",
         "[LEMBRIX]\nHOST=db1\nBANCO=erp\nUSUARIOEMAIL=avisos@um.test\nHOSTEMAIL=smtp.um.test\n",
         "smtp-um", "banco-um"},
        {"b",
         "[LEMBRIX]\nHOST=db1\nBANCO=erp2\nUSUARIOEMAIL=avisos@dois.test\nHOSTEMAIL=smtp.um.test\n",
         "smtp-dois", "banco-dois"},
        // Same database name and SMTP user, another server: still its own entries.
        {"c",
         "[LEMBRIX]\nHOST=db1\nPORTA=3307\nBANCO=erp\nUSUARIOEMAIL=avisos@um.test\nHOSTEMAIL=smtp."
         "tres.test\n",
         "smtp-tres", "banco-tres"},
    };
    // create_directories does nothing when the folder already exists, so the second loop can call
    // this again to get the same path.
    const auto ini = [&](const Installation& i) {
        const auto folder = dir_.path() / i.folder;
        std::filesystem::create_directories(folder);
        return folder / "ERP.INI";
    };
    // All three are saved before any is read back, so a key collision would let a later save
    // overwrite an earlier installation's entry.
    for (const auto& i : installations) {
        std::ofstream(ini(i)) << i.file;
        SettingsStore store{SettingsFile(ini(i)), CredentialStore(service_)};
        auto loaded = store.load();
        loaded.settings.senhaEmail = i.smtp;
        loaded.settings.senhaBanco = i.database;
        EXPECT_TRUE(store.save(loaded.settings).empty());
    }
    for (const auto& i : installations) {
        SCOPED_TRACE(i.folder);
        const auto loaded = SettingsStore{SettingsFile(ini(i)), CredentialStore(service_)}.load();
        EXPECT_EQ(loaded.settings.senhaEmail, i.smtp);
        EXPECT_EQ(loaded.settings.senhaBanco, i.database);
        // Computes the keys from the loaded settings, so each cleanup removes exactly the entries
        // that installation used.
        const CredentialStore cleanup(service_);
        (void)cleanup.remove(CredentialStore::smtpPasswordKey(loaded.settings.usuarioEmail,
                                                              loaded.settings.hostEmail));
        (void)cleanup.remove(CredentialStore::databasePasswordKey(
            loaded.settings.host, loaded.settings.porta, loaded.settings.banco));
    }
}

// The single entries of earlier versions are read while the keyed ones are missing, and moved
// to the keyed ones by the next save.
TEST_F(KeyringTest, OldEntriesAreReadAndMovedOnSave) {
    const CredentialStore store(service_);
    // Fills the single, unkeyed entries directly, as in the layout where one entry held each
    // password.
    ASSERT_EQ(store.write(CredentialStore::kSmtpPasswordKey, "smtp-antiga").status, Status::Ok);
    ASSERT_EQ(store.write(CredentialStore::kDatabasePasswordKey, "banco-antiga").status,
              Status::Ok);
    const auto ini = dir_.path() / "ERP.INI";
    std::ofstream(ini) << "[LEMBRIX]\nHOST=db9\nPORTA=3310\nBANCO=loja\n"
                          "USUARIOEMAIL=avisos@loja.test\nHOSTEMAIL=smtp.loja.test\n";

    SettingsStore first{SettingsFile(ini), CredentialStore(service_)};
    const auto loaded = first.load();
    // With the store reachable, falling back to the old entries raises no notice.
    EXPECT_TRUE(loaded.notices.empty());
    EXPECT_EQ(loaded.settings.senhaEmail, "smtp-antiga");
    EXPECT_EQ(loaded.settings.senhaBanco, "banco-antiga");
    EXPECT_TRUE(first.save(loaded.settings).empty());

    const std::string smtpKey =
        CredentialStore::smtpPasswordKey("avisos@loja.test", "smtp.loja.test");
    const std::string databaseKey = CredentialStore::databasePasswordKey("db9", "3310", "loja");
    EXPECT_EQ(lookedUp(service_, smtpKey), "smtp-antiga");
    EXPECT_EQ(lookedUp(service_, databaseKey), "banco-antiga");
    // The save moved both passwords, so the old single entries no longer exist.
    EXPECT_EQ(store.read(CredentialStore::kSmtpPasswordKey).status, Status::NotFound);
    EXPECT_EQ(store.read(CredentialStore::kDatabasePasswordKey).status, Status::NotFound);

    // A new load finds the keyed entries, since the old ones are gone.
    const auto again = SettingsStore{SettingsFile(ini), CredentialStore(service_)}.load();
    EXPECT_EQ(again.settings.senhaEmail, "smtp-antiga");
    EXPECT_EQ(again.settings.senhaBanco, "banco-antiga");
    (void)store.remove(smtpKey);
    (void)store.remove(databaseKey);
}

}  // namespace
}  // namespace lembrix::config
