#!/usr/bin/env bash
# Pictures of the main window under a virtual X display (Xvfb), with a sample ERP.INI:
#   scripts/screenshot.sh [BUILD_DIR]     (default build/default)
# writes docs/screenshot.png (page "Configurações", with the "Testar e-mail" button),
# docs/screenshot-logs.png (page "Logs", ending with a run's summary line),
# docs/screenshot-historico.png (page "Histórico" with a few sample attempts, in a history file
# of its own under the temporary folder), docs/screenshot-status.png (the status line of a run
# that ended on "Configurações"), docs/screenshot-test-email.png (a test e-mail waiting for
# its server, "Cancelar" in reach), docs/screenshot-historico-janela.png (the history in a window
# of its own) and docs/screenshot-aguardando.png (the status line while a run waits for the
# mail server).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake --preset default
    build=build/default
fi
cmake --build "$build" --target lembrix_screenshot

work="$(mktemp -d "${TMPDIR:-/tmp}/lembrix-screenshot.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cat >"$work/ERP.INI" <<'INI'
[LEMBRIX]
EMPRESA=1
USUARIO=12
HOST=erp-servidor
BANCO=erp
PORTA=3306
USUARIOBANCO=lembrix
HOSTEMAIL=smtp.example.com
PORTAEMAIL=465
USUARIOEMAIL=avisos@example.com
SSL=1
TLS=0
ASSUNTO=Aviso de vencimento de boleto
TITULO=@Text(AVISO DE VENCIMENTO\nPrezado cliente,)
RODAPE=@Text(Em caso de dúvida, responda este e-mail.\nDepartamento Financeiro)
INI

mkdir -p docs
# Brazilian regional settings; no session bus, so the window keeps its passwords for the
# session and says so in its log; the sample history under the temporary folder.
LANG=pt_BR.UTF-8 DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" QT_QPA_PLATFORM=xcb \
    XDG_DATA_HOME="$work/data" STATE_DIRECTORY= \
    xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" \
    "$build/tests/window/lembrix_screenshot" "$work/ERP.INI" docs/screenshot.png \
    docs/screenshot-logs.png docs/screenshot-historico.png docs/screenshot-status.png \
    docs/screenshot-test-email.png docs/screenshot-historico-janela.png \
    docs/screenshot-aguardando.png
echo "screenshot: docs/screenshot.png docs/screenshot-logs.png docs/screenshot-historico.png" \
    "docs/screenshot-status.png docs/screenshot-test-email.png" \
    "docs/screenshot-historico-janela.png docs/screenshot-aguardando.png"
