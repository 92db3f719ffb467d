// What the screen observer says of a run that ends on the settings page, and what the run takes
// of the settings.

#include "composition/screenobserver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "composition/reminderrun.h"

namespace lembrix::composition {
namespace {

TEST(ScreenObserver, EmptyRequiredSettingNamesItsField) {
    EXPECT_EQ(missingSettingCause("host"),
              "Preencha \"Host:\" do banco de dados para disparar os avisos.");
    EXPECT_EQ(missingSettingCause("banco"), "Preencha \"Banco:\" para disparar os avisos.");
    EXPECT_EQ(missingSettingCause("usuarioemail"),
              "Preencha \"Usuario:\" da configuração de e-mail para disparar os avisos.");
}

// One line: the driver's line breaks and control characters do not break it.
TEST(ScreenObserver, StatusLineIsOneLineWithTheDetailAfterTheCause) {
    EXPECT_EQ(statusLine("17/12/2026 08:00:01", "Preencha \"Banco:\".", ""),
              "17/12/2026 08:00:01 - Preencha \"Banco:\".");
    EXPECT_EQ(statusLine("17/12/2026 08:00:01", "Causa.", "linha 1\r\nlinha\t2"),
              "17/12/2026 08:00:01 - Causa. — linha 1 linha\\x092");
}

// The required values in the order they are checked; the texts, the redirect and the switches
// as the settings hold them.
TEST(RunParameters, TakenFromTheSettings) {
    config::Settings settings;
    settings.host = "db";
    settings.banco = " ";
    settings.usuarioEmail = "";
    settings.assunto = "Aviso";
    settings.titulo = "T\nT";
    settings.rodape = "R";
    settings.redirecionar = "copia@x.test";
    settings.agrupar = true;
    settings.continuarAposFalha = true;
    settings.usuario = 12;
    const run::RunParameters parameters = runParameters(settings);
    ASSERT_EQ(parameters.required.size(), 3u);
    const char* names[] = {"host", "banco", "usuarioemail"};
    const char* values[] = {"db", " ", ""};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(parameters.required[i].name, names[i]);
        EXPECT_EQ(parameters.required[i].value, values[i]);
    }
    EXPECT_EQ(parameters.texts, (run::MessageTexts{"Aviso", "T\nT", "R"}));
    EXPECT_EQ(parameters.redirecionar, "copia@x.test");
    EXPECT_TRUE(parameters.agrupar);
    EXPECT_TRUE(parameters.continuarAposFalha);
    EXPECT_EQ(parameters.usuario, 12);
}

}  // namespace
}  // namespace lembrix::composition
