// The settings file: defaults, value forms, multi-line texts, what a save leaves untouched,
// failed writes and the plain SENHAEMAIL.

#include "config/settings.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "support/files.h"
#include "testing/tempdir.h"
#include "textutil/error.h"

namespace lembrix::config {
namespace {

namespace fs = std::filesystem;

void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

class SettingsFileTest : public ::testing::Test {
  protected:
    testbed::TempDir dir_;
    fs::path ini_ = dir_.path() / "ERP.INI";
};

TEST_F(SettingsFileTest, FirstStartWithoutFileGivesTheDefaults) {
    const Settings s = SettingsFile(ini_).load();
    EXPECT_EQ(s, Settings{});
    EXPECT_EQ(s.empresa, 1);
    EXPECT_EQ(s.usuario, 0);
    EXPECT_EQ(s.host, "localhost");
    EXPECT_EQ(s.banco, "erp");
    EXPECT_EQ(s.porta, "3306");
    EXPECT_EQ(s.portaEmail, "465");
    EXPECT_FALSE(s.hostEmail.empty());
    EXPECT_NE(s.usuarioEmail.find('@'), std::string::npos);
    EXPECT_TRUE(s.ssl);
    EXPECT_TRUE(s.tls);
    EXPECT_TRUE(s.assunto.empty() && s.titulo.empty() && s.rodape.empty());
    EXPECT_TRUE(s.senhaEmail.empty() && s.senhaBanco.empty());
    EXPECT_FALSE(fs::exists(ini_)) << "loading must not create the file";
}

struct ReadCase {
    const char* name;
    std::string file;
    std::function<void(Settings&)> expect;  // applied to the defaults
};

class SettingsReadTest : public SettingsFileTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(SettingsReadTest, ReadsValuesByTheirRules) {
    writeBytes(ini_, GetParam().file);
    Settings expected;
    GetParam().expect(expected);
    EXPECT_EQ(SettingsFile(ini_).load(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsReadTest,
    ::testing::Values(
        ReadCase{"BooleansAreAnyNonZeroInteger", "[LEMBRIX]\nSSL=0\nTLS=5\n",
                 [](Settings& s) { s.ssl = false; }},
        ReadCase{"BooleanThatIsNoIntegerIsDefault", "[LEMBRIX]\nSSL=sim\nTLS=-1\n",
                 [](Settings&) {}},
        ReadCase{"IntegerThatIsNoIntegerIsDefault", "[LEMBRIX]\nEMPRESA=abc\nUSUARIO=12x\n",
                 [](Settings&) {}},
        ReadCase{"HexadecimalWith0x", "[LEMBRIX]\nEMPRESA=0x1F\nUSUARIO=0XfF\n",
                 [](Settings& s) {
                     s.empresa = 31;
                     s.usuario = 255;
                 }},
        ReadCase{"HexadecimalWithDollar", "[LEMBRIX]\nEMPRESA=$1F\nUSUARIO=-42\n",
                 [](Settings& s) {
                     s.empresa = 31;
                     s.usuario = -42;
                 }},
        ReadCase{"EmptyAndOutOfRangeIntegersAreDefault",
                 "[LEMBRIX]\nEMPRESA=\nUSUARIO=99999999999\nSSL=0x\n", [](Settings&) {}},
        ReadCase{"SectionAndKeysIgnoreCaseAndBlanks",
                 "[ lembrix ]\r\n  empresa = 7 \r\nHost=db.interno\r\n",
                 [](Settings& s) {
                     s.empresa = 7;
                     s.host = "db.interno";
                 }},
        ReadCase{"OtherSectionsAndCommentsAreNotRead",
                 "[ERP]\nEMPRESA=9\n[LEMBRIX]\n;EMPRESA=8\n#HOST=x\n[OUTRO]\nBANCO=y\n",
                 [](Settings&) {}},
        ReadCase{"FirstOfRepeatedKeysWins", "[LEMBRIX]\nBANCO=um\nBANCO=dois\n",
                 [](Settings& s) { s.banco = "um"; }},
        ReadCase{"EmptyTextIsKeptEmpty", "[LEMBRIX]\nHOST=\nPORTA=\n",
                 [](Settings& s) {
                     s.host.clear();
                     s.porta.clear();
                 }},
        ReadCase{"OlderOneLineTextsReadBackUnchanged",
                 "[LEMBRIX]\nTITULO=C:\\novo\\texto\\n\nASSUNTO=Aviso (vencimento) @Text\n",
                 [](Settings& s) {
                     s.titulo = "C:\\novo\\texto\\n";
                     s.assunto = "Aviso (vencimento) @Text";
                 }},
        ReadCase{"Windows1252FileIsDecoded", "[LEMBRIX]\nTITULO=Aten\xE7\xE3o \x80 5\n",
                 [](Settings& s) { s.titulo = "Atenção € 5"; }},
        ReadCase{"PlainSmtpPasswordIsRead", "[LEMBRIX]\nSENHAEMAIL=segredo\n",
                 [](Settings& s) { s.senhaEmail = "segredo"; }},
        ReadCase{"OperatorKeysAreRead",
                 "[LEMBRIX]\nDISPARARAOABRIR=0\nCONTINUARAPOSFALHA=1\nREDIRECIONAR=teste@x.test\n",
                 [](Settings& s) {
                     s.dispararAoAbrir = false;
                     s.continuarAposFalha = true;
                     s.redirecionar = "teste@x.test";
                 }},
        ReadCase{"SendingKeysAreRead",
                 "[LEMBRIX]\nUMACONEXAO=1\nPIPELINING=1\nMAXPORMINUTO=30\nAGRUPAR=1\n",
                 [](Settings& s) {
                     s.umaConexao = true;
                     s.pipelining = true;
                     s.maxPorMinuto = 30;
                     s.agrupar = true;
                 }},
        ReadCase{"NegativeRateIsNoLimit", "[LEMBRIX]\nMAXPORMINUTO=-5\n", [](Settings&) {}},
        ReadCase{"HistoryKeysAreRead", "[LEMBRIX]\nHISTORICO=ERP\nHISTORICODIAS=90\n",
                 [](Settings& s) {
                     s.historico = "ERP";
                     s.historicoDias = 90;
                 }},
        ReadCase{"NegativeRetentionKeepsEverything", "[LEMBRIX]\nHISTORICODIAS=-1\n",
                 [](Settings&) {}},
        ReadCase{"OperatorKeysThatAreNoIntegerAreDefault",
                 "[LEMBRIX]\nDISPARARAOABRIR=nao\nCONTINUARAPOSFALHA=sim\n", [](Settings&) {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsFileTest, NewFileHoldsEveryKeyInOrder) {
    Settings s;
    s.empresa = 3;
    s.ssl = false;
    s.senhaEmail = "nunca-no-arquivo";
    s.senhaBanco = "nem-esta";
    SettingsFile(ini_).save(s, PlainSmtpPassword::Remove);
    EXPECT_EQ(testsupport::readFileBytes(ini_),
              "[LEMBRIX]\nEMPRESA=3\nUSUARIO=0\nHOST=localhost\nBANCO=erp\nPORTA=3306\n"
              "USUARIOBANCO=\nHOSTEMAIL=" +
                  s.hostEmail + "\nPORTAEMAIL=465\nUSUARIOEMAIL=" + s.usuarioEmail +
                  "\nSSL=0\nTLS=1\nASSUNTO=\nTITULO=\nRODAPE=\n");
}

// An older file without the operator keys behaves as before (a run on opening, stop at the
// first failure, the customers' own addresses), and a save adds none of them while they hold
// their defaults; once set they round-trip, and set back they stay in the file.
TEST_F(SettingsFileTest, OperatorKeysDefaultToTheFormerBehaviourAndRoundTrip) {
    const std::string older = "[LEMBRIX]\nHOST=db\nSSL=0\n";
    writeBytes(ini_, older);
    Settings s = SettingsFile(ini_).load();
    EXPECT_TRUE(s.dispararAoAbrir);
    EXPECT_FALSE(s.continuarAposFalha);
    EXPECT_EQ(s.redirecionar, "");
    EXPECT_FALSE(s.agrupar);
    SettingsFile(ini_).save(s, PlainSmtpPassword::Keep);
    const std::string saved = testsupport::readFileBytes(ini_);
    for (const char* key :
         {"DISPARARAOABRIR", "CONTINUARAPOSFALHA", "REDIRECIONAR", "UMACONEXAO", "PIPELINING",
          "MAXPORMINUTO", "AGRUPAR", "AUTENTICACAO", "OAUTH2", "HISTORICO"}) {
        EXPECT_EQ(saved.find(key), std::string::npos) << key;
    }
    EXPECT_FALSE(s.usesOAuth2());
    EXPECT_EQ(s.oauth2, Settings{}.oauth2);

    s.dispararAoAbrir = false;
    s.continuarAposFalha = true;
    s.redirecionar = "cópia@escritório.test";
    s.umaConexao = true;
    s.pipelining = true;
    s.maxPorMinuto = 20;
    s.agrupar = true;
    s.autenticacao = "OAUTH2";
    s.oauth2 = {"OUTRO",
                "NAVEGADOR",
                "0f1e-cliente",
                "escritorio.onmicrosoft.com",
                "mail",
                "https://id.test/token",
                "https://id.test/device",
                "https://id.test/authorize",
                "https://id.test/revoke"};
    s.historico = "ERP";
    s.historicoDias = 365;
    SettingsFile(ini_).save(s, PlainSmtpPassword::Keep);
    EXPECT_EQ(SettingsFile(ini_).load(), s);
    EXPECT_TRUE(SettingsFile(ini_).load().usesOAuth2());

    s.dispararAoAbrir = true;
    s.continuarAposFalha = false;
    s.redirecionar.clear();
    s.umaConexao = false;
    s.pipelining = false;
    s.maxPorMinuto = 0;
    s.agrupar = false;
    s.autenticacao = "SENHA";
    s.oauth2 = Settings{}.oauth2;
    s.historico.clear();
    s.historicoDias = 0;
    SettingsFile(ini_).save(s, PlainSmtpPassword::Keep);
    EXPECT_EQ(SettingsFile(ini_).load(), s);
    const std::string reset = testsupport::readFileBytes(ini_);
    EXPECT_NE(reset.find("AUTENTICACAO=SENHA\n"), std::string::npos) << reset;
    EXPECT_NE(reset.find("OAUTH2LOCATARIO=organizations\n"), std::string::npos) << reset;
    EXPECT_NE(reset.find("DISPARARAOABRIR=1\n"), std::string::npos) << reset;
    EXPECT_NE(reset.find("CONTINUARAPOSFALHA=0\n"), std::string::npos) << reset;
    EXPECT_NE(reset.find("REDIRECIONAR=\n"), std::string::npos) << reset;
    EXPECT_NE(reset.find("UMACONEXAO=0\n"), std::string::npos) << reset;
    EXPECT_NE(reset.find("MAXPORMINUTO=0\n"), std::string::npos) << reset;
    EXPECT_NE(reset.find("AGRUPAR=0\n"), std::string::npos) << reset;
    EXPECT_NE(reset.find("HISTORICO=\n"), std::string::npos) << reset;
    EXPECT_NE(reset.find("HISTORICODIAS=0\n"), std::string::npos) << reset;
}

// Texts that must come back whole after a save and a load, in a UTF-8 and in a Windows-1252
// file.
TEST_F(SettingsFileTest, TextsRoundTripInBothEncodings) {
    const std::vector<std::string> texts = {
        "linha 1\nlinha 2\n\nlinha 4",
        "quebra do Windows\r\nsegunda",
        "termina com quebra\n",
        "C:\\pasta\\novo \\n literal",
        "  blanks at both ends  ",
        "@Text(parece escapado)",
        "tab\there",
        "Atenção: € e çã",
        "fora do 1252: Łódź ✓ 😀",
        "",
    };
    const std::vector<std::pair<const char*, std::string>> files = {
        {"utf-8", "[ERP]\nNOME=José\n"},
        {"windows-1252", "[ERP]\nNOME=Jos\xE9\n"},
    };
    for (const auto& [encoding, start] : files) {
        for (const auto& text : texts) {
            SCOPED_TRACE(std::string(encoding) + ": " + text);
            writeBytes(ini_, start);
            Settings s;
            s.titulo = text;
            s.rodape = text + "\n-- rodapé";
            s.assunto = text;
            SettingsFile(ini_).save(s, PlainSmtpPassword::Remove);
            const std::string bytes = testsupport::readFileBytes(ini_);
            EXPECT_TRUE(bytes.starts_with(start)) << "the other section changed";
            // One line per key: the section and its 15 keys after the 2 lines of [ERP].
            EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 2 + 1 + 1 + 14);
            EXPECT_EQ(SettingsFile(ini_).load(), s);
        }
    }
}

TEST_F(SettingsFileTest, FileKeepsItsEncoding) {
    Settings s;
    s.titulo = "Atenção";
    writeBytes(ini_, "[ERP]\nNOME=Jos\xE9\n");
    SettingsFile(ini_).save(s, PlainSmtpPassword::Remove);
    EXPECT_NE(testsupport::readFileBytes(ini_).find("TITULO=Aten\xE7\xE3o\n"), std::string::npos);

    writeBytes(ini_, "\xEF\xBB\xBF[ERP]\nNOME=José\n");
    SettingsFile(ini_).save(s, PlainSmtpPassword::Remove);
    const std::string bytes = testsupport::readFileBytes(ini_);
    EXPECT_TRUE(bytes.starts_with("\xEF\xBB\xBF[ERP]\nNOME=José\n"));
    EXPECT_NE(bytes.find("TITULO=Atenção\n"), std::string::npos);
}

TEST_F(SettingsFileTest, SaveChangesNothingOutsideItsKeys) {
    const std::string before =
        "; configuração do ERP\r\n"
        "[ERP]\r\n"
        "Caminho = C:\\ERP\\dados \r\n"
        "\r\n"
        "[LEMBRIX]\r\n"
        "; comentário dentro da seção\r\n"
        "empresa = 0x1F\r\n"
        "OUTRACHAVE=fica\r\n"
        "TLS=5\r\n"
        "HOST=db\r\n"
        "\r\n"
        "; comentário antes da próxima seção\r\n";
    const std::string after =
        "[Impressora]\r\n"
        "Porta=LPT1\r\n"
        "Nome=Caixa\xE9";  // Windows-1252 byte, no final line break
    writeBytes(ini_, before + after);

    // A load and a save of the same values rewrites nothing.
    const Settings loaded = SettingsFile(ini_).load();
    EXPECT_EQ(loaded.empresa, 31);
    EXPECT_TRUE(loaded.tls);
    Settings changed = loaded;
    changed.host = "db.novo";
    changed.titulo = "duas\nlinhas";
    changed.ssl = false;

    SettingsFile(ini_).save(changed, PlainSmtpPassword::Remove);
    const std::string bytes = testsupport::readFileBytes(ini_);
    EXPECT_TRUE(bytes.starts_with(
        "; configuração do ERP\r\n[ERP]\r\nCaminho = C:\\ERP\\dados \r\n\r\n[LEMBRIX]\r\n"
        "; comentário dentro da seção\r\nempresa = 0x1F\r\nOUTRACHAVE=fica\r\nTLS=5\r\n"
        "HOST=db.novo\r\n"))
        << bytes;
    EXPECT_TRUE(bytes.ends_with("\r\n\r\n; comentário antes da próxima seção\r\n" + after))
        << bytes;
    EXPECT_EQ(SettingsFile(ini_).load(), changed);

    // Saving what was loaded gives the same bytes again.
    const std::string once = bytes;
    SettingsFile(ini_).save(SettingsFile(ini_).load(), PlainSmtpPassword::Remove);
    EXPECT_EQ(testsupport::readFileBytes(ini_), once);
}

TEST_F(SettingsFileTest, SaveKeepsTheFileModeAndGivesANewFileTheUsualOne) {
    writeBytes(ini_, "[LEMBRIX]\n");
    fs::permissions(ini_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    SettingsFile(ini_).save(Settings{}, PlainSmtpPassword::Remove);
    EXPECT_EQ(fs::status(ini_).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    const mode_t mask = ::umask(022);
    fs::remove(ini_);
    SettingsFile(ini_).save(Settings{}, PlainSmtpPassword::Remove);
    ::umask(mask);
    EXPECT_EQ(fs::status(ini_).permissions(), fs::perms(0644));
}

TEST_F(SettingsFileTest, PlainSmtpPasswordIsRemovedOrKeptButNeverWritten) {
    const std::string file = "[LEMBRIX]\nHOST=db\nSENHAEMAIL=antiga\nSSL=1\n";
    Settings s = [&] {
        writeBytes(ini_, file);
        return SettingsFile(ini_).load();
    }();
    ASSERT_EQ(s.senhaEmail, "antiga");
    s.senhaEmail = "nova";
    s.senhaBanco = "do-banco";

    SettingsFile(ini_).save(s, PlainSmtpPassword::Keep);
    std::string bytes = testsupport::readFileBytes(ini_);
    EXPECT_NE(bytes.find("\nSENHAEMAIL=antiga\n"), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find("nova"), std::string::npos);
    EXPECT_EQ(bytes.find("do-banco"), std::string::npos);

    SettingsFile(ini_).save(s, PlainSmtpPassword::Remove);
    bytes = testsupport::readFileBytes(ini_);
    EXPECT_EQ(bytes.find("SENHAEMAIL"), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find("antiga"), std::string::npos);
    EXPECT_TRUE(SettingsFile(ini_).load().senhaEmail.empty());
}

// A write that fails, for reasons that hold even for root: the file system refuses to let the
// file grow, the folder is a regular file, the target is a folder. The error names the file,
// the old file is left whole and no temporary file stays behind.
TEST_F(SettingsFileTest, FailedWriteThrowsAndKeepsTheFileIntact) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& dir)> prepare;  // returns the settings path
        std::function<void()> during = [] {};
        std::function<void()> after = [] {};
    };
    const std::string original = "[ERP]\nA=1\n[LEMBRIX]\nHOST=velho\n";
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const std::vector<Case> cases = {
        {"file size limit",
         [&](const fs::path& dir) {
             writeBytes(dir / "ERP.INI", original);
             return dir / "ERP.INI";
         },
         [&] {
             signal(SIGXFSZ, SIG_IGN);
             rlimit small = saved;
             small.rlim_cur = original.size() + 8;
             ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
         },
         [&] {
             ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
             signal(SIGXFSZ, SIG_DFL);
         }},
        {"folder is a file",
         [&](const fs::path& dir) {
             writeBytes(dir / "pasta", original);
             return dir / "pasta" / "ERP.INI";
         }},
        {"target is a folder",
         [&](const fs::path& dir) {
             fs::create_directory(dir / "ERP.INI");
             writeBytes(dir / "ERP.INI" / "dentro", original);
             return dir / "ERP.INI";
         }},
        // An administrator locked the settings with chmod 0444; the folder would let a new
        // file replace it. Decided by the mode, so that it holds for root too.
        {"read-only file in a writable folder",
         [&](const fs::path& dir) {
             writeBytes(dir / "ERP.INI", original);
             fs::permissions(dir / "ERP.INI", fs::perms(0444));
             return dir / "ERP.INI";
         }},
        {"link to a read-only file",
         [&](const fs::path& dir) {
             writeBytes(dir / "real.ini", original);
             fs::permissions(dir / "real.ini", fs::perms(0444));
             fs::create_symlink("real.ini", dir / "ERP.INI");
             return dir / "ERP.INI";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testbed::TempDir dir;
        const fs::path path = c.prepare(dir.path());
        const auto listing = [&] {
            std::vector<std::string> names;
            for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
                names.push_back(e.path().string());
            }
            std::sort(names.begin(), names.end());
            return names;
        };
        const auto filesBefore = listing();
        Settings s;
        s.host = "novo";
        s.titulo = std::string(200, 'x');
        std::string message;
        c.during();
        try {
            SettingsFile(path).save(s, PlainSmtpPassword::Remove);
        } catch (const Error& e) {
            message = e.what();
        }
        c.after();
        EXPECT_TRUE(message.starts_with("Não foi possível")) << message;
        EXPECT_NE(message.find(path.string()), std::string::npos) << message;
        EXPECT_EQ(listing(), filesBefore);
        for (const auto& name : filesBefore) {
            if (fs::is_regular_file(name)) {
                EXPECT_EQ(testsupport::readFileBytes(name), original) << name;
            }
        }
    }
}

// Who may replace an existing settings file: an ordinary user as the system says; root, whom the
// system never refuses, only while some write bit is set.
TEST(SettingsFileWrite, LockedByTheModeForRootAndByTheSystemForOthers) {
    struct Case {
        unsigned mode;
        bool root;
        bool accessAllows;
        bool allowed;
    };
    for (const auto& [mode, root, accessAllows, allowed] : {
             Case{0644, false, true, true},
             Case{0444, false, false, false},
             Case{0664, false, false, false},  // another's file: the group bit is not ours
             Case{0644, true, true, true},
             Case{0444, true, true, false},
             Case{0440, true, true, false},
             Case{0460, true, true, true},  // root:lembrix 0460: the group may write
             Case{0400, true, true, false},
         }) {
        EXPECT_EQ(writeAllowed(mode, root, accessAllows), allowed)
            << std::oct << mode << (root ? " root" : " user");
    }
}

// A last line that ends in a lone CR keeps that ending when keys are added after it: no LF is
// put after the CR (which would make it CR LF and change the line), and every value reads back.
TEST_F(SettingsFileTest, LastLineEndingInALoneCrKeepsItsEnding) {
    for (const std::string& before :
         {std::string("[LEMBRIX]\nHOST=db\r"), std::string("[LEMBRIX]\r\nTITULO=abc\r"),
          std::string("[ERP]\nX=1\r")}) {
        SCOPED_TRACE(before);
        writeBytes(ini_, before);
        Settings s = SettingsFile(ini_).load();
        s.rodape = "novo";
        SettingsFile(ini_).save(s, PlainSmtpPassword::Remove);
        const std::string bytes = testsupport::readFileBytes(ini_);
        EXPECT_TRUE(bytes.starts_with(before)) << bytes;
        EXPECT_NE(bytes.substr(before.size(), 1), "\n") << bytes;
        EXPECT_EQ(SettingsFile(ini_).load(), s);
    }
}

// Each line is read in its own encoding: Windows-1252 written by another program anywhere in the
// file does not spoil our UTF-8 lines, and what we write into such a file reads back exactly,
// even text whose Windows-1252 bytes happen to be well-formed UTF-8.
TEST_F(SettingsFileTest, EveryValueReadsBackWhateverOtherLinesHold) {
    writeBytes(ini_, "[ERP]\nNOME=Jos\xE9\n[LEMBRIX]\nTITULO=Atenção\nRODAPE=Aten\xE7\xE3o\n");
    Settings expected;
    expected.titulo = "Atenção";
    expected.rodape = "Atenção";
    EXPECT_EQ(SettingsFile(ini_).load(), expected);

    const std::vector<std::string> files = {
        "[ERP]\nNOME=Jos\xE9\n",              // Windows-1252
        "[ERP]\nNOME=José\n",                 // UTF-8
        "[ERP]\nNOME=José\n[X]\nY=\xC3\n",    // UTF-8 and one stray byte
        "\xEF\xBB\xBF[ERP]\nNOME=Jos\xE9\n",  // byte-order mark, then a 1252 line
    };
    const std::vector<std::string> texts = {"Ã©", "Atenção", "Â£ 10", "ação Ã§", "€ Łódź"};
    for (const auto& file : files) {
        for (const auto& text : texts) {
            SCOPED_TRACE(file + " / " + text);
            writeBytes(ini_, file);
            Settings s;
            s.titulo = text;
            s.assunto = text + " assunto";
            SettingsFile(ini_).save(s, PlainSmtpPassword::Remove);
            EXPECT_TRUE(testsupport::readFileBytes(ini_).starts_with(file));
            EXPECT_EQ(SettingsFile(ini_).load(), s);
        }
    }
}

// A save that changes nothing leaves the file alone: same bytes, same inode, same time stamp.
TEST_F(SettingsFileTest, SaveWritesOnlyWhenSomethingChanged) {
    writeBytes(ini_, "[ERP]\nA=1\n");
    SettingsFile(ini_).save(Settings{}, PlainSmtpPassword::Remove);
    const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, ini_.c_str(), past, 0), 0);
    struct stat before {};
    ASSERT_EQ(::stat(ini_.c_str(), &before), 0);

    SettingsFile(ini_).save(SettingsFile(ini_).load(), PlainSmtpPassword::Remove);
    struct stat after {};
    ASSERT_EQ(::stat(ini_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);

    Settings changed;
    changed.host = "db.novo";
    SettingsFile(ini_).save(changed, PlainSmtpPassword::Remove);
    ASSERT_EQ(::stat(ini_.c_str(), &after), 0);
    EXPECT_NE(after.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(SettingsFile(ini_).load(), changed);
}

// The unprivileged account the permission tests run as.
struct Unprivileged {
    uid_t uid;
    gid_t gid;
};

std::optional<Unprivileged> unprivilegedAccount() {
    const passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr || pw->pw_uid == 0) {
        return std::nullopt;
    }
    return Unprivileged{pw->pw_uid, pw->pw_gid};
}

// Runs `body` in a child process as that account (root passes every permission check, so the
// tests that need a refusal cannot run as root). The child's failures come back as text.
std::string runAs(const Unprivileged& account, const std::function<std::string()>& body) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return "pipe failed";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        std::string result;
        if (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 ||
            ::setuid(account.uid) != 0) {
            result = "cannot switch to the unprivileged account";
        } else {
            try {
                result = body();
            } catch (const std::exception& e) {
                result = std::string("unexpected exception: ") + e.what();
            }
        }
        (void)!::write(pipeFds[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string result;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        result.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child did not end normally: " + result;
    }
    return result;
}

class SettingsPermissionTest : public SettingsFileTest {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to run its cases as the unprivileged account nobody";
        }
        const auto account = unprivilegedAccount();
        if (!account) {
            GTEST_SKIP() << "no unprivileged account nobody on this machine";
        }
        account_ = *account;
        // The account may enter the folder, but not create files in it.
        fs::permissions(dir_.path(), fs::perms(0755));
    }

    void ownFile(const fs::path& path, mode_t mode) const {
        ASSERT_EQ(::chown(path.c_str(), account_.uid, account_.gid), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    [[nodiscard]] std::vector<std::string> folderListing() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_.path())) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    Unprivileged account_{};
};

// A save by root replaces the file through a new one, which keeps the old owner and group.
TEST_F(SettingsPermissionTest, RenameKeepsOwnerGroupAndMode) {
    writeBytes(ini_, "[ERP]\nA=1\n");
    ownFile(ini_, 0640);
    Settings s;
    s.host = "db.novo";
    SettingsFile(ini_).save(s, PlainSmtpPassword::Remove);
    struct stat st {};
    ASSERT_EQ(::stat(ini_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, account_.uid);
    EXPECT_EQ(st.st_gid, account_.gid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(SettingsFile(ini_).load(), s);
}

// ERP.INI writable by the account, its folder not: the save rewrites the file in place, keeping
// owner, group, mode and inode; a write that fails half-way puts the old bytes back.
TEST_F(SettingsPermissionTest, FolderThatRefusesNewFilesIsWrittenInPlace) {
    const std::string original = "[ERP]\r\nCaminho=C:\\ERP\r\n[LEMBRIX]\r\nHOST=velho\r\n";
    writeBytes(ini_, original);
    ownFile(ini_, 0604);
    struct stat before {};
    ASSERT_EQ(::stat(ini_.c_str(), &before), 0);
    const auto listing = folderListing();

    Settings s;
    s.host = "novo";
    s.titulo = "Atenção";
    EXPECT_EQ(runAs(account_,
                    [&] {
                        SettingsFile(ini_).save(s, PlainSmtpPassword::Remove);
                        return std::string();
                    }),
              "");
    struct stat after {};
    ASSERT_EQ(::stat(ini_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, account_.uid);
    EXPECT_EQ(after.st_gid, account_.gid);
    EXPECT_EQ(after.st_mode & 07777, 0604u);
    EXPECT_EQ(SettingsFile(ini_).load(), s);
    EXPECT_TRUE(testsupport::readFileBytes(ini_).starts_with("[ERP]\r\nCaminho=C:\\ERP\r\n"));
    EXPECT_EQ(folderListing(), listing);

    // Shorter content leaves no tail of the old one.
    Settings shorter;
    shorter.host = "n";
    EXPECT_EQ(runAs(account_,
                    [&] {
                        SettingsFile(ini_).save(shorter, PlainSmtpPassword::Remove);
                        return std::string();
                    }),
              "");
    EXPECT_EQ(SettingsFile(ini_).load(), shorter);

    // The file system refuses to let the file grow: the old bytes stay, whole.
    writeBytes(ini_, original);
    Settings longer;
    longer.rodape = std::string(4000, 'x');
    const std::string message = runAs(account_, [&] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit small{original.size() + 100, original.size() + 100};
        if (setrlimit(RLIMIT_FSIZE, &small) != 0) {
            return std::string("setrlimit failed");
        }
        try {
            SettingsFile(ini_).save(longer, PlainSmtpPassword::Remove);
        } catch (const Error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    });
    EXPECT_TRUE(
        message.starts_with("Não foi possível gravar o arquivo de configuração " + ini_.string()))
        << message;
    EXPECT_EQ(testsupport::readFileBytes(ini_), original);
    EXPECT_EQ(folderListing(), listing);
}

// The account's own ERP.INI locked with chmod 0444 in the account's own folder: the folder would
// take a new file, the file is not replaced all the same.
TEST_F(SettingsPermissionTest, ReadOnlyFileInTheAccountsOwnFolderIsNotReplaced) {
    const std::string original = "[ERP]\nA=1\n[LEMBRIX]\nHOST=velho\n";
    writeBytes(ini_, original);
    ownFile(ini_, 0444);
    ASSERT_EQ(::chown(dir_.path().c_str(), account_.uid, account_.gid), 0);
    struct stat before {};
    ASSERT_EQ(::stat(ini_.c_str(), &before), 0);
    const auto listing = folderListing();

    Settings s;
    s.host = "novo";
    const std::string message = runAs(account_, [&] {
        try {
            SettingsFile(ini_).save(s, PlainSmtpPassword::Remove);
        } catch (const Error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    });

    EXPECT_EQ(message, "Não foi possível gravar o arquivo de configuração " + ini_.string() +
                           ": o arquivo está protegido contra gravação (sem permissão de escrita)");
    EXPECT_EQ(testsupport::readFileBytes(ini_), original);
    struct stat after {};
    ASSERT_EQ(::stat(ini_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0444u);
    EXPECT_EQ(folderListing(), listing);
}

// A file that is there but cannot be read is an error naming the file and the reason, never
// the defaults; a save does not overwrite it either.
TEST_F(SettingsPermissionTest, UnreadableFileIsAnErrorNotTheDefaults) {
    const std::string original = "[LEMBRIX]\nHOST=db.escritorio\n";
    writeBytes(ini_, original);
    ASSERT_EQ(::chmod(ini_.c_str(), 0600), 0);  // root's file, closed to the account
    const std::string message = runAs(account_, [&] {
        std::string out;
        try {
            (void)SettingsFile(ini_).load();
            out += "load gave the defaults; ";
        } catch (const Error& e) {
            out += std::string(e.what()) + "; ";
        }
        try {
            SettingsFile(ini_).save(Settings{}, PlainSmtpPassword::Remove);
            out += "save wrote";
        } catch (const Error& e) {
            out += e.what();
        }
        return out;
    });
    const std::string reading = "Não foi possível ler o arquivo de configuração " + ini_.string();
    EXPECT_TRUE(message.starts_with(reading + ": ")) << message;
    EXPECT_NE(message.find("; " + reading), std::string::npos) << message;
    EXPECT_EQ(testsupport::readFileBytes(ini_), original);
}

// The same for root, whom no permission stops: a folder where the file should be.
TEST_F(SettingsFileTest, FolderInPlaceOfTheFileIsAnError) {
    fs::create_directory(ini_);
    try {
        (void)SettingsFile(ini_).load();
        ADD_FAILURE() << "loaded";
    } catch (const Error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with(
            "Não foi possível ler o arquivo de configuração " + ini_.string() + ": "))
            << e.what();
    }
}

}  // namespace
}  // namespace lembrix::config
