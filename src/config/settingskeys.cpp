/*
 * Holds the single table of settings that loading, saving and the window's fields all walk. Each
 * row ties a key of section LEMBRIX and a field name to a Settings member through a plain function
 * pointer. It also records the value's type, its default in the file's form, and when a save
 * writes the key. The table lives at namespace scope, is handed out as a read-only span, and its
 * row order is the order in which a save adds missing keys.
 */
#include "config/settingskeys.h"

#include <array>

#include "config/settings.h"

namespace lembrix::config {

namespace {

using T = KeyType;
using W = Written;

// The member accessors, as plain functions the table can hold.
#define LEMBRIX_MEMBER(type, path) +[](Settings& s) -> type& { return s.path; }

// Each accessor is a captureless lambda that the unary plus of LEMBRIX_MEMBER turns into a
// function pointer, so its return type selects the variant alternative; valueOf<T> with any other
// T makes std::get throw std::bad_variant_access. A row with an empty field has no widget in the
// window, and the row with an empty name is the database password, kept only by the credential
// store. The trailing 0 on MAXPORMINUTO and HISTORICODIAS is the minimum, so a stored -5 reads as
// 0: no rate limit, keep every row.
const std::array kKeys{
    SettingKey{"EMPRESA", "empresa", T::Integer, W::Always, "1", LEMBRIX_MEMBER(int, empresa)},
    SettingKey{"USUARIO", "usuario", T::Integer, W::Always, "0", LEMBRIX_MEMBER(int, usuario)},
    SettingKey{"HOST", "host", T::Text, W::Always, "localhost", LEMBRIX_MEMBER(std::string, host)},
    SettingKey{"BANCO", "banco", T::Text, W::Always, "erp", LEMBRIX_MEMBER(std::string, banco)},
    SettingKey{"PORTA", "porta", T::Text, W::Always, "3306", LEMBRIX_MEMBER(std::string, porta)},
    SettingKey{"USUARIOBANCO", "Edit1", T::Text, W::Always, "",
               LEMBRIX_MEMBER(std::string, usuarioBanco)},
    SettingKey{"", "senha", T::Text, W::Never, "", LEMBRIX_MEMBER(std::string, senhaBanco)},
    SettingKey{"HOSTEMAIL", "hostemail", T::Text, W::Always, "smtp.example.com",
               LEMBRIX_MEMBER(std::string, hostEmail)},
    SettingKey{"PORTAEMAIL", "portaemail", T::Text, W::Always, "465",
               LEMBRIX_MEMBER(std::string, portaEmail)},
    SettingKey{"USUARIOEMAIL", "usuarioemail", T::Text, W::Always, "avisos@example.com",
               LEMBRIX_MEMBER(std::string, usuarioEmail)},
    SettingKey{"SENHAEMAIL", "senhaemail", T::Text, W::Never, "",
               LEMBRIX_MEMBER(std::string, senhaEmail)},
    SettingKey{"SSL", "ssl", T::Boolean, W::Always, "1", LEMBRIX_MEMBER(bool, ssl)},
    SettingKey{"TLS", "tls", T::Boolean, W::Always, "1", LEMBRIX_MEMBER(bool, tls)},
    SettingKey{"ASSUNTO", "assunto", T::Text, W::Always, "", LEMBRIX_MEMBER(std::string, assunto)},
    SettingKey{"TITULO", "titulo", T::Text, W::Always, "", LEMBRIX_MEMBER(std::string, titulo)},
    SettingKey{"RODAPE", "rodape", T::Text, W::Always, "", LEMBRIX_MEMBER(std::string, rodape)},
    SettingKey{"DISPARARAOABRIR", "", T::Boolean, W::OnceUsed, "1",
               LEMBRIX_MEMBER(bool, dispararAoAbrir)},
    SettingKey{"CONTINUARAPOSFALHA", "", T::Boolean, W::OnceUsed, "0",
               LEMBRIX_MEMBER(bool, continuarAposFalha)},
    SettingKey{"REDIRECIONAR", "", T::Text, W::OnceUsed, "",
               LEMBRIX_MEMBER(std::string, redirecionar)},
    SettingKey{"UMACONEXAO", "", T::Boolean, W::OnceUsed, "0", LEMBRIX_MEMBER(bool, umaConexao)},
    SettingKey{"PIPELINING", "", T::Boolean, W::OnceUsed, "0", LEMBRIX_MEMBER(bool, pipelining)},
    SettingKey{"MAXPORMINUTO", "", T::Integer, W::OnceUsed, "0", LEMBRIX_MEMBER(int, maxPorMinuto),
               0},
    SettingKey{"AGRUPAR", "", T::Boolean, W::OnceUsed, "0", LEMBRIX_MEMBER(bool, agrupar)},
    SettingKey{"AUTENTICACAO", "", T::Text, W::OnceUsed, "SENHA",
               LEMBRIX_MEMBER(std::string, autenticacao)},
    SettingKey{"OAUTH2PROVEDOR", "", T::Text, W::OnceUsed, "MICROSOFT",
               LEMBRIX_MEMBER(std::string, oauth2.provedor)},
    SettingKey{"OAUTH2FLUXO", "", T::Text, W::OnceUsed, "DISPOSITIVO",
               LEMBRIX_MEMBER(std::string, oauth2.fluxo)},
    SettingKey{"OAUTH2CLIENTE", "", T::Text, W::OnceUsed, "",
               LEMBRIX_MEMBER(std::string, oauth2.cliente)},
    SettingKey{"OAUTH2LOCATARIO", "", T::Text, W::OnceUsed, "organizations",
               LEMBRIX_MEMBER(std::string, oauth2.locatario)},
    SettingKey{"OAUTH2ESCOPO", "", T::Text, W::OnceUsed, "",
               LEMBRIX_MEMBER(std::string, oauth2.escopo)},
    SettingKey{"OAUTH2URLTOKEN", "", T::Text, W::OnceUsed, "",
               LEMBRIX_MEMBER(std::string, oauth2.urlToken)},
    SettingKey{"OAUTH2URLDISPOSITIVO", "", T::Text, W::OnceUsed, "",
               LEMBRIX_MEMBER(std::string, oauth2.urlDispositivo)},
    SettingKey{"OAUTH2URLAUTORIZACAO", "", T::Text, W::OnceUsed, "",
               LEMBRIX_MEMBER(std::string, oauth2.urlAutorizacao)},
    SettingKey{"OAUTH2URLREVOGACAO", "", T::Text, W::OnceUsed, "",
               LEMBRIX_MEMBER(std::string, oauth2.urlRevogacao)},
    SettingKey{"HISTORICO", "", T::Text, W::OnceUsed, "", LEMBRIX_MEMBER(std::string, historico)},
    SettingKey{"HISTORICODIAS", "", T::Integer, W::OnceUsed, "0",
               LEMBRIX_MEMBER(int, historicoDias), 0},
};

#undef LEMBRIX_MEMBER

}  // namespace

// The span views kKeys, which has static storage, so it stays valid for the whole program and
// gives callers no way to change a row.
std::span<const SettingKey> settingKeys() {
    return kKeys;
}

}  // namespace lembrix::config
