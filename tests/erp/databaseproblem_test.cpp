// The causes a run gives for a database that cannot be used: told apart by the error number the
// driver gives (never by its words), each naming what to check or the grant to ask for; and the
// privileges a refused statement lacks.

#include "erp/databaseproblem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "textutil/error.h"

namespace lembrix::erp {
namespace {

using ::testing::ElementsAre;

// Every cause text below is built from these settings. The host and port are joined as
// erp.escritorio:3307, while the invalid-port text quotes the port exactly as stored.
config::Settings settings() {
    config::Settings s;
    s.host = "erp.escritorio";
    // The leading space is kept on purpose. It shows up quoted in the invalid-port cause but not
    // where host and port are joined.
    s.porta = " 3307";
    s.banco = "erp";
    s.usuarioBanco = "lembrix";
    return s;
}

// Server numbers and client-library numbers land on the same causes: 1045 and 1698 both mean
// WrongLogin, and 2002, 2003, 2006 and 2013 all mean ServerNotAnswering. Zero and any number not
// listed, such as 1064, fall to Other.
TEST(DatabaseProblem, ErrorNumbersOfTheServerAndTheClientLibrary) {
    struct Case {
        int code;
        StoreProblem problem;
    };
    for (const auto& [code, problem] : {
             Case{1045, StoreProblem::WrongLogin},
             Case{1698, StoreProblem::WrongLogin},
             Case{2002, StoreProblem::ServerNotAnswering},
             Case{2003, StoreProblem::ServerNotAnswering},
             Case{2006, StoreProblem::ServerNotAnswering},
             Case{2013, StoreProblem::ServerNotAnswering},
             Case{2005, StoreProblem::UnknownHost},
             Case{1049, StoreProblem::UnknownDatabase},
             Case{1146, StoreProblem::MissingTable},
             Case{1044, StoreProblem::AccessRefused},
             Case{1142, StoreProblem::AccessRefused},
             Case{1143, StoreProblem::AccessRefused},
             Case{0, StoreProblem::Other},
             Case{1064, StoreProblem::Other},
         }) {
        // Streaming the code makes a failed expectation name the number that was misclassified,
        // since every case runs in one loop.
        EXPECT_EQ(databaseProblem(code), problem) << code;
    }
}

// The words of the error play no part: a server answering in another language is classified
// the same, and English words that look like a known case do not make one.
TEST(DatabaseProblem, FailureComesFromTheNumberNotTheWords) {
    // The DatabaseError carries 1045, so the cause is WrongLogin even though the text is
    // Portuguese, and that text is kept word for word as the detail.
    const StoreFailure refused = run::storeFailure(
        DatabaseError("Acesso negado para o usuário 'lembrix'@'10.0.0.5' (senha: SIM)", 1045));
    EXPECT_EQ(refused.problem, StoreProblem::WrongLogin);
    EXPECT_EQ(refused.detail, "Acesso negado para o usuário 'lembrix'@'10.0.0.5' (senha: SIM)");

    // A plain Error carries no number, so its English "Access denied" words still give Other. The
    // detail is the text unchanged.
    const StoreFailure plain = run::storeFailure(Error("Access denied for user 'x'"));
    EXPECT_EQ(plain.problem, StoreProblem::Other);
    EXPECT_EQ(plain.detail, "Access denied for user 'x'");
}

TEST(DatabaseProblem, RefusalNamesTheTablesTheServerNamedAmongThoseTheStatementNeeds) {
    // The grants the statement needs, in this order. That order is what comes back when the
    // server's text names none of them.
    const std::vector<TableGrant> needed = {{"select", "ct_receber"}, {"select", "cliente"}};
    // A backquoted, schema-qualified name (`erp`.`cliente`) matches on its table part alone,
    // leaving only the cliente grant.
    EXPECT_THAT(
        namedGrants("SELECT command denied to user 'l'@'h' for table `erp`.`cliente`", needed),
        ElementsAre(TableGrant{"select", "cliente"}));
    // A single-quoted bare table name is recognised too.
    EXPECT_THAT(namedGrants("SELECT command denied to user 'l'@'h' for table 'ct_receber'", needed),
                ElementsAre(TableGrant{"select", "ct_receber"}));
    // A name inside another word is not the table; a text that names none gives them all.
    EXPECT_THAT(namedGrants("denied for table `erp`.`clientes`", needed),
                ElementsAre(needed[0], needed[1]));
    // With no table named at all, every needed grant is returned in its given order.
    EXPECT_THAT(namedGrants("comando negado", needed), ElementsAre(needed[0], needed[1]));
}

// The connecting flag picks the wording for the same problem. ServerNotAnswering reads as "não
// responde" with checks to make while connecting, and as "parou de responder" with a retry hint
// once the run is under way.
TEST(DatabaseProblem, EachCauseSaysWhatFailedAndWhatToCheck) {
    struct Case {
        const char* name;
        StoreFailure failure;
        bool connecting;
        std::string cause;
    };
    // The third member of each failure is its grant list. MissingTable takes its table name from
    // there, several AccessRefused grants are joined with " e ", and AccessRefused with no grants
    // while connecting is worded as a missing or inaccessible database.
    const std::vector<Case> cases = {
        {"wrong login",
         {StoreProblem::WrongLogin, "x", {}},
         true,
         "Banco de dados recusou o usuário \"lembrix\" ou a senha: confira \"Usuario:\" e "
         "\"Senha:\"."},
        {"not answering",
         {StoreProblem::ServerNotAnswering, "x", {}},
         true,
         "Banco de dados não responde em erp.escritorio:3307: confira \"Host:\", \"Porta\" e "
         "se o servidor está ligado."},
        {"stopped answering",
         {StoreProblem::ServerNotAnswering, "x", {}},
         false,
         "Banco de dados em erp.escritorio:3307 parou de responder: dispare de novo mais tarde."},
        {"unknown host",
         {StoreProblem::UnknownHost, "x", {}},
         true,
         "Host do banco de dados \"erp.escritorio\" não encontrado: confira \"Host:\"."},
        {"unknown database",
         {StoreProblem::UnknownDatabase, "x", {}},
         true,
         "Banco \"erp\" não existe em erp.escritorio:3307: confira \"Banco:\"."},
        {"missing table",
         {StoreProblem::MissingTable, "x", {{"select", "parametros"}}},
         false,
         "Falta a tabela parametros no banco \"erp\": confira se \"Banco:\" é o do ERP."},
        {"invalid port",
         {StoreProblem::InvalidPort, "x", {}},
         true,
         "Porta do banco de dados \" 3307\" não é um número de 1 a 65535: confira \"Porta\"."},
        {"grant",
         {StoreProblem::AccessRefused, "x", {{"update (cobradoporemail)", "ct_receber"}}},
         false,
         "Usuário \"lembrix\" sem permissão: peça ao administrador do banco \"grant update "
         "(cobradoporemail) on erp.ct_receber\"."},
        {"two grants",
         {StoreProblem::AccessRefused, "x", {{"select", "usuario"}, {"select", "cliente"}}},
         false,
         "Usuário \"lembrix\" sem permissão: peça ao administrador do banco \"grant select on "
         "erp.usuario e grant select on erp.cliente\"."},
        {"database refused",
         {StoreProblem::AccessRefused, "x", {}},
         true,
         "Banco \"erp\" não existe em erp.escritorio:3307 ou o usuário \"lembrix\" não tem "
         "acesso a ele: confira \"Banco:\" e as permissões."},
        {"other connect",
         {StoreProblem::Other, "x", {}},
         true,
         "Não foi possível conectar ao banco de dados em erp.escritorio:3307."},
        {"other query",
         {StoreProblem::Other, "x", {}},
         false,
         "O banco de dados recusou um comando do disparo."},
    };
    for (const Case& c : cases) {
        // c.name labels which case failed, since all of them share one loop.
        EXPECT_EQ(databaseCause(c.failure, settings(), c.connecting), c.cause) << c.name;
    }
    // A copy with only the user name cleared, so that only the wording of the user changes.
    config::Settings blank = settings();
    blank.usuarioBanco.clear();
    // An empty user is shown as "em branco" rather than as an empty pair of quotes.
    EXPECT_EQ(databaseCause({StoreProblem::WrongLogin, "x", {}}, blank, true),
              "Banco de dados recusou o usuário em branco ou a senha: confira \"Usuario:\" e "
              "\"Senha:\".");
}

}  // namespace
}  // namespace lembrix::erp
