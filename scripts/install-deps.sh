#!/usr/bin/env bash
# Installs every Debian package Lembrix needs to build, test, benchmark and run its demo.
# Idempotent and non-interactive: only missing packages are installed, and the package
# lists are refreshed once, only when something is missing.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config clang-format
  # core: TLS, MD5/HMAC
  libssl-dev openssl
  # desktop program: window toolkit, database driver, credential store
  qt6-base-dev libqt6sql6-mysql qtkeychain-qt6-dev libsecret-1-0
  # tests
  libgtest-dev libgmock-dev python3 python3-aiosmtpd
  mariadb-server mariadb-client
  gnome-keyring dbus dbus-x11 libsecret-tools
  xvfb xauth fonts-dejavu-core
  locales  # locale sources: the Date header test compiles a non-English locale from them
  # the Debian package and its test: build, check, install, validate
  dpkg-dev fakeroot file lintian desktop-file-utils appstream man-db systemd adduser
  # fuzzing: clang and its runtime libraries (libFuzzer, the sanitizers)
  clang libclang-rt-14-dev
  # OAuth 2.0 in tests: a private submission server that checks access tokens (its SASL side)
  dovecot-core
  # benchmarks
  libbenchmark-dev msmtp curl postfix stunnel4 procps time
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi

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
