#pragma once

// The window's settings and the settings file ERP.INI (section "LEMBRIX") that keeps them
// between starts. The two passwords belong to the credential store (credentialstore.h); the file
// only ever holds an old plain SENHAEMAIL, read as a fallback and removed once migrated.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/inifile.h"

namespace lembrix::config {

// The OAuth 2.0 sign-in (keys OAUTH2…), used when AUTENTICACAO is OAUTH2. Kept as the file
// writes them, so that a value this version does not know reads back unchanged; the run checks
// them.
struct OAuth2Settings {
    std::string provedor;   // MICROSOFT, GOOGLE or OUTRO
    std::string fluxo;      // DISPOSITIVO, NAVEGADOR or APLICATIVO
    std::string cliente;    // the application (client) id the office registered
    std::string locatario;  // Microsoft's tenant
    std::string escopo;     // empty: the provider's
    // The endpoints; empty: the provider's (required for OUTRO).
    std::string urlToken;
    std::string urlDispositivo;
    std::string urlAutorizacao;
    std::string urlRevogacao;

    friend bool operator==(const OAuth2Settings&, const OAuth2Settings&) = default;
};

// The values of the main window's fields and of the settings file. Texts are UTF-8; the three
// message texts may hold line breaks ("\n"). A new value holds every default of the keys'
// table (settingskeys.h).
struct Settings {
    Settings();

    int empresa = 0;
    int usuario = 0;
    std::string host;
    std::string banco;
    std::string porta;
    std::string usuarioBanco;
    std::string senhaBanco;  // credential store only
    std::string hostEmail;
    std::string portaEmail;
    std::string usuarioEmail;
    std::string senhaEmail;  // credential store; a plain SENHAEMAIL of the file as fallback
    bool ssl = false;
    bool tls = false;
    std::string assunto;
    std::string titulo;
    std::string rodape;
    // Whether the window starts a run when it opens (DISPARARAOABRIR).
    bool dispararAoAbrir = false;
    // Whether a run goes on past a reminder that failed on its own (CONTINUARAPOSFALHA).
    bool continuarAposFalha = false;
    // When set, every reminder goes to this one address and nothing is marked (REDIRECIONAR).
    std::string redirecionar;
    // Whether a run sends every reminder over one SMTP session, with RSET between messages and a
    // new login only after a failure or a server that closed (UMACONEXAO).
    bool umaConexao = false;
    // Whether MAIL, RCPT and DATA go together when the server offers PIPELINING (PIPELINING):
    // on the one session, led by RSET; on a connection per reminder, with QUIT behind the end
    // of data.
    bool pipelining = false;
    // At most this many messages a minute, spaced evenly; 0 is no limit (MAXPORMINUTO).
    int maxPorMinuto = 0;
    // Whether the receivables of one customer due in one run go in one message, one
    // "Documento número" line each, instead of one message per receivable (AGRUPAR).
    bool agrupar = false;
    // How the SMTP login proves who it is: SENHA, the password; OAUTH2, an access token from
    // the OAuth 2.0 sign-in (AUTENTICACAO).
    std::string autenticacao;
    OAuth2Settings oauth2;
    // Where every attempt is recorded: empty, the embedded file; ERP, the ERP's table
    // lembrix_envios; 0, nowhere (HISTORICO).
    std::string historico;
    // Rows older than this many days are removed at the start of a run; 0 keeps every row
    // (HISTORICODIAS).
    int historicoDias = 0;

    [[nodiscard]] bool usesOAuth2() const;

    friend bool operator==(const Settings&, const Settings&) = default;
};

// What a save does with a plain SENHAEMAIL line of the file.
enum class PlainSmtpPassword {
    Remove,  // the password is safe in the credential store
    Keep,    // the store could not take it: leave the line as it stands, never write a new one
};

// Whether this process may write an existing file of this mode, decided by its permissions as
// an administrator sets them to lock a file: for an ordinary user, the system's answer
// (`accessAllows`: access(2) for writing); for root, whom the system lets write any file, the
// mode's write bits, so that "chmod a-w" locks the file for root as well.
[[nodiscard]] bool writeAllowed(unsigned mode, bool root, bool accessAllows);

class SettingsFile {
  public:
    explicit SettingsFile(std::filesystem::path path);

    // ERP.INI beside the running executable (needs the Qt application object).
    [[nodiscard]] static std::filesystem::path defaultPath();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

    // The settings of the file; a missing file, section or key gives the defaults. A file that
    // exists but cannot be read throws lembrix::Error naming the file and the reason.
    // senhaBanco is empty; senhaEmail is the plain SENHAEMAIL value, if the file has one.
    [[nodiscard]] Settings load() const;

    // Writes every key of the section from `settings` (never a password), leaving the rest of
    // the file as it was, and only when that changes the file. The file is replaced through a
    // temporary file in the same folder and an atomic rename, keeping its owner, group and
    // mode; when the folder refuses the temporary file it is rewritten in place. A file without
    // write permission (writeAllowed) is never replaced, however open its folder. Throws
    // lembrix::Error with the path and the reason when the file cannot be read or written; the
    // file on disk is then unchanged.
    void save(const Settings& settings, PlainSmtpPassword plain) const;

  private:
    std::filesystem::path path_;
};

// The settings file's integer form: decimal, or hexadecimal after "0x" or "$", with an optional
// sign; nullopt for anything else, including values beyond 32 bits.
[[nodiscard]] std::optional<int> parseIniInteger(std::string_view value);

// Texts of any form on one line: a text with a line break, a tab, blanks at either end, a
// character the file's encoding lacks, or the marker itself at its start, is written as
// "@Text(...)" with backslash escapes; every other text is written as it stands, and a value
// without the marker reads back unchanged.
[[nodiscard]] std::string encodeIniText(std::string_view text, IniEncoding encoding);
[[nodiscard]] std::string decodeIniText(std::string_view value);

}  // namespace lembrix::config
