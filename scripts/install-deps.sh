#!/usr/bin/env bash
# Installs every Debian package Lembrix needs to build, test, benchmark and run its demo, and
# the test authorization server's npm packages (pinned by tests/support/oauth/package-lock.json).
# Idempotent and non-interactive: only missing packages are installed, the package lists are
# refreshed once, only when something is missing, and `npm ci` runs only when the server's
# node_modules is missing or older than its lock file.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"

packages=(
  # build
  g++ cmake ninja-build pkg-config clang-format
  # core: TLS, MD5/HMAC
  libssl-dev openssl
  # desktop program: window toolkit, database driver, credential store
  qt6-base-dev libqt6sql6-mysql qtkeychain-qt6-dev libsecret-1-0
  qt6-translations-l10n  # Qt's own texts (buttons, menus, dialogs) in Portuguese
  qt6-l10n-tools qt6-tools-dev  # lupdate, lrelease and their CMake functions: the programs' own texts
  # the history: the embedded SQLite file
  libsqlite3-dev
  # tests
  libgtest-dev libgmock-dev python3 python3-aiosmtpd
  mariadb-server mariadb-client
  gnome-keyring dbus dbus-x11 libsecret-tools
  xvfb xauth fonts-dejavu-core
  locales  # locale sources: the Date header test compiles a non-English locale from them
  # the Debian package and its test: build, check, install, validate
  dpkg-dev fakeroot file lintian desktop-file-utils appstream man-db systemd adduser sqlite3
  # fuzzing: clang and its runtime libraries (libFuzzer, the sanitizers)
  clang libclang-rt-14-dev
  # benchmarks
  libbenchmark-dev msmtp curl postfix stunnel4 procps time
  # the OAuth 2.0 tests: Postfix's submission with Dovecot SASL checking tokens by introspection
  dovecot-core
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
# The test authorization server runs on Node.js; a node and npm installed otherwise will do.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: every package is installed"
else
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # Postfix and Dovecot only serve tests from private configurations (smtp-sink, the OAuth
  # submission server); keep Postfix's installer quiet and local.
  echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections
  echo "postfix postfix/mailname string localhost" | $SUDO debconf-set-selections
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The test authorization server's packages, exactly as locked. The lock file's hash, kept in
# node_modules, tells whether what is installed still matches it.
oauth="$root/tests/support/oauth"
stamp="$oauth/node_modules/.lembrix-lock-sha256"
wanted="$(sha256sum "$oauth/package-lock.json" | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
  echo "install-deps: the test authorization server's packages are installed"
else
  echo "install-deps: installing the test authorization server's packages (npm ci)"
  (cd "$oauth" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  echo "$wanted" >"$stamp"
fi
