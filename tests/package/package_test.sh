#!/usr/bin/env bash
# The Debian package as an administrator meets it: build it from this build, check its contents
# and metadata, install it on this machine, run the installed lembrix-dispatch the way its
# systemd unit does (as the package's own account, with the settings and password files in
# /etc/lembrix) against a throw-away MariaDB of its own, check the manual pages, the desktop
# entry, the metainfo and the units, and remove it. Whatever happens, the machine is left as it
# was found.
#
#   LEMBRIX_PACKAGE_TEST=1 package_test.sh SOURCE_DIR BUILD_DIR VERSION
#
# It changes the machine, so it runs only when asked for with LEMBRIX_PACKAGE_TEST=1 (CI asks),
# and only as root; otherwise it exits 77 (skipped).
set -euo pipefail

source_dir="$1"
build_dir="$2"
version="$3"

skip() { echo "package test SKIPPED: $*"; exit 77; }
fail() { echo "package test FAILED: $*" >&2; exit 1; }
step() { echo "== $*"; }

[ "${LEMBRIX_PACKAGE_TEST:-}" = 1 ] ||
    skip "it installs a package on this machine; LEMBRIX_PACKAGE_TEST=1 asks for it (CI does)"
[ "$(id -u)" -eq 0 ] || skip "it installs a package on this machine and needs root (CI runs it as root)"
if dpkg-query -W -f='${Status}' lembrix 2>/dev/null | grep -q 'installed\|config-files'; then
    skip "a lembrix package is already on this machine; the test would replace and remove it"
fi
[ ! -e /etc/lembrix ] || skip "/etc/lembrix exists; the test would overwrite the administrator's settings"

work="$(mktemp -d "${TMPDIR:-/tmp}/lembrix-package.XXXXXX")"
mariadb_service="$source_dir/tests/support/services/mariadb.sh"
user_existed=0
getent passwd lembrix >/dev/null && user_existed=1
installed=0
mariadb_started=0
out=""
cleanup() {
    local status=$?
    set +e
    if [ "$mariadb_started" -eq 1 ]; then
        "$mariadb_service" stop "$work/mariadb" >"$work/mariadb-stop.log" 2>&1 ||
            cat "$work/mariadb-stop.log" >&2
    fi
    if [ "$installed" -eq 1 ]; then
        dpkg --purge lembrix >"$work/purge.log" 2>&1 || cat "$work/purge.log" >&2
    fi
    rm -rf /etc/lembrix
    if [ "$user_existed" -eq 0 ] && getent passwd lembrix >/dev/null; then
        deluser --system --quiet lembrix >/dev/null 2>&1 || userdel lembrix
        getent group lembrix >/dev/null && groupdel lembrix
    fi
    rm -rf "$work" "${out:-}"
    exit "$status"
}
trap cleanup EXIT
apt_options=(-o DPkg::Lock::Timeout=300 -y -q --no-install-recommends)

# --- the package ---------------------------------------------------------------------------
step "building the package"
cmake --build "$build_dir" --target package >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "the package target failed"; }
deb="$build_dir/lembrix_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no $deb"

step "metadata (dpkg-deb -I)"
dpkg-deb -I "$deb" | tee "$work/info"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = lembrix ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version $(field Version), the project says $version"
depends="$(field Depends)"
depends_names="$(sed 's/ ([^)]*)//g; s/, /\n/g' <<<"$depends")"
# Computed from the binaries (Qt, OpenSSL, the C++ runtime), and the two loaded at run time.
for dep in libqt6widgets6 libqt6sql6 libssl3 libstdc++6 libqt6keychain1 libqt6sql6-mysql libsecret-1-0 qt6-translations-l10n adduser; do
    grep -qxF "$dep" <<<"$depends_names" || fail "Depends lacks $dep: $depends"
done
for script in postinst prerm postrm; do
    dpkg-deb -I "$deb" "$script" >/dev/null || fail "no $script"
done

step "contents (dpkg-deb -c)"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's#^\./#/#; s#/$##' | grep -v '^$' | sort >"$work/contents"
cat "$work/contents"
expected=(
    /usr/bin/lembrix
    /usr/bin/lembrix-dispatch
    /usr/share/applications/app.lembrix.Lembrix.desktop
    /usr/share/metainfo/app.lembrix.Lembrix.metainfo.xml
    /usr/share/icons/hicolor/scalable/apps/lembrix.svg
    /usr/share/icons/hicolor/128x128/apps/lembrix.png
    /usr/share/man/man1/lembrix.1.gz
    /usr/share/man/man1/lembrix-dispatch.1.gz
    /usr/share/doc/lembrix/copyright
    /usr/share/doc/lembrix/changelog.gz
    /usr/share/doc/lembrix/examples/ERP.INI
    /usr/share/doc/lembrix/examples/lembrix_envios.sql
    /lib/systemd/system/lembrix-dispatch.service
    /lib/systemd/system/lembrix-dispatch.timer
)
for path in "${expected[@]}"; do
    grep -qxF "$path" "$work/contents" || fail "the package lacks $path"
done
# Nothing of the build but what an install needs: no tests, benchmarks, headers or libraries.
files="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's#^\./#/#')"
extra="$(grep -vxF -f <(printf '%s\n' "${expected[@]}") <<<"$files" || true)"
[ -z "$extra" ] || fail "the package holds more than it should: $extra"

step "lintian"
lintian --fail-on error "$deb" | tee "$work/lintian" || fail "lintian found errors"

# --- installing it -------------------------------------------------------------------------
step "installing (dpkg -i, then apt for missing dependencies)"
installed=1
if ! dpkg -i "$deb" >"$work/install.log" 2>&1; then
    cat "$work/install.log"
    apt-get "${apt_options[@]}" -f install || fail "apt-get -f install could not complete the install"
fi
[ "$(dpkg-query -W -f='${Status}' lembrix)" = "install ok installed" ] || fail "not installed"
[ "$(command -v lembrix-dispatch)" = /usr/bin/lembrix-dispatch ] || fail "lembrix-dispatch is not on the PATH"
[ "$(command -v lembrix)" = /usr/bin/lembrix ] || fail "lembrix is not on the PATH"
[ "$(lembrix-dispatch --version)" = "lembrix-dispatch $version" ] || fail "lembrix-dispatch --version: $(lembrix-dispatch --version)"
[ "$(lembrix --version)" = "lembrix $version" ] || fail "lembrix --version: $(lembrix --version)"
LC_ALL=C lembrix-dispatch --help | grep -qxF "Settings file of this run: /etc/lembrix/ERP.INI" || fail "--help does not name /etc/lembrix/ERP.INI"

step "the account and the settings folder made by postinst"
getent passwd lembrix >/dev/null || fail "no user lembrix"
[ "$(stat -c '%U:%G %a' /etc/lembrix)" = "root:lembrix 750" ] || fail "/etc/lembrix is $(stat -c '%U:%G %a' /etc/lembrix)"
[ ! -e /etc/systemd/system/timers.target.wants/lembrix-dispatch.timer ] || fail "the timer is enabled by the install"

step "systemd units"
systemd-analyze verify --man=no /lib/systemd/system/lembrix-dispatch.service \
    /lib/systemd/system/lembrix-dispatch.timer 2>&1 | tee "$work/verify"
[ ! -s "$work/verify" ] || fail "systemd-analyze verify complained"
[ "$(systemctl is-enabled lembrix-dispatch.timer 2>/dev/null || true)" = disabled ] || fail "the timer is not disabled"

step "manual pages, desktop entry, metainfo"
for page in lembrix lembrix-dispatch; do
    file="/usr/share/man/man1/$page.1.gz"
    if [ ! -e "$file" ]; then
        # Slim images tell dpkg to leave manual pages out; check the package's own copy then.
        echo "dpkg left $file out on this machine; checking the package's copy"
        mkdir -p "$work/x" && dpkg-deb -x "$deb" "$work/x"
        file="$work/x$file"
    fi
    MANWIDTH=80 man --warnings -E UTF-8 -l "$file" >"$work/$page.txt" 2>"$work/$page.warnings"
    [ ! -s "$work/$page.warnings" ] || { cat "$work/$page.warnings"; fail "$page(1) renders with warnings"; }
    grep -q "EXIT STATUS" "$work/$page.txt" || fail "$page(1) has no EXIT STATUS"
    grep -q "ERP.INI" "$work/$page.txt" || fail "$page(1) does not name the settings file"
done
desktop-file-validate /usr/share/applications/app.lembrix.Lembrix.desktop || fail "desktop entry"
appstreamcli validate --no-net /usr/share/metainfo/app.lembrix.Lembrix.metainfo.xml || fail "metainfo"

# --- the scheduled run, as its unit starts it ---------------------------------------------------
step "a dry run of the unit's command, as the unit's user, with the settings in /etc/lembrix"
# A MariaDB of its own, stopped by its recorded process id in the clean-up.
mariadb_started=1
"$mariadb_service" start "$work/mariadb" >"$work/mariadb.log" 2>&1 ||
    { cat "$work/mariadb.log"; fail "the test MariaDB did not start"; }
# shellcheck disable=SC1091
. "$work/mariadb/env"
mariadb --no-defaults --socket="$LEMBRIX_DB_SOCKET" -uroot erp <"$source_dir/scripts/demo/demo_data.sql"
{
    echo "[LEMBRIX]"
    echo "EMPRESA=1"
    echo "USUARIO=1"
    echo "HOST=127.0.0.1"
    echo "PORTA=$LEMBRIX_DB_PORT"
    echo "BANCO=erp"
    echo "USUARIOBANCO=lembrix_demo"
    echo "HOSTEMAIL=127.0.0.1"
    echo "PORTAEMAIL=1"
    echo "USUARIOEMAIL=avisos@distribuidora-exemplo.test"
    echo "SSL=0"
    echo "TLS=0"
    echo "ASSUNTO=Aviso de vencimento"
} >/etc/lembrix/ERP.INI
printf 'demo-db-pass\n' >/etc/lembrix/db.pw
printf 'unused\n' >/etc/lembrix/smtp.pw
chown root:lembrix /etc/lembrix/ERP.INI /etc/lembrix/db.pw /etc/lembrix/smtp.pw
chmod 0640 /etc/lembrix/ERP.INI /etc/lembrix/db.pw /etc/lembrix/smtp.pw

unit=/lib/systemd/system/lembrix-dispatch.service
exec_start="$(sed -n 's/^ExecStart=//p' "$unit")"
unit_user="$(sed -n 's/^User=//p' "$unit")"
[ -n "$exec_start" ] && [ "$unit_user" = lembrix ] || fail "the unit's ExecStart or User"
# A folder the unit's user may write to (the test's own is root's alone).
out="$(mktemp -d "${TMPDIR:-/tmp}/lembrix-package-out.XXXXXX")"
chown lembrix:lembrix "$out"
date_arg="$(date +%F)"
[ "$(date +%u)" -eq 7 ] && date_arg="$(date -d yesterday +%F)"
read -r -a command <<<"$exec_start"
status=0
# STATE_DIRECTORY as systemd sets it from the unit's StateDirectory=: the history goes there.
(cd / && runuser -u lembrix -- env -i PATH=/usr/bin:/bin HOME=/nonexistent STATE_DIRECTORY=/var/lib/lembrix \
    "${command[@]}" --date "$date_arg" --dry-run --output "$out") >"$work/run.out" 2>"$work/run.err" || status=$?
cat "$work/run.out" "$work/run.err"
[ "$status" -eq 0 ] || fail "the dry run ended with status $status"
[ "$(head -n 1 "$work/run.out")" = "Configurações lidas de /etc/lembrix/ERP.INI" ] || fail "the first log line does not name /etc/lembrix/ERP.INI"
# Three reminders are due in the demo data.
[ "$(find "$out" -name '*.eml' | wc -l)" -eq 3 ] || fail "expected 3 reminders in $out: $(ls "$out")"
grep -q "^To: .*financeiro@padariasaojoao.test" "$out"/*.eml || fail "no reminder to the bakery"
marked="$(mariadb --no-defaults --socket="$LEMBRIX_DB_SOCKET" -uroot -N erp \
    -e "select count(*) from ct_receber where cobradoporemail is not null and codigo <> 5005")"
[ "$marked" -eq 0 ] || fail "a dry run marked $marked receivables"
# The dry run is in the history, a file of the run's account alone.
history=/var/lib/lembrix/historico.sqlite
[ "$(stat -c '%U %a' "$history")" = "lembrix 600" ] || fail "$history is not the run's 0600 file: $(stat -c '%U %a' "$history")"
[ "$(sqlite3 "$history" "select count(*) from envios where resultado = 'simulado'")" -eq 3 ] || fail "the dry run's three reminders are not in $history"

# --- removing it ---------------------------------------------------------------------------
step "removing (dpkg -r)"
dpkg -r lembrix
status_after="$(dpkg-query -W -f='${Status}' lembrix 2>/dev/null || true)"
case "$status_after" in
    "deinstall ok config-files" | "unknown ok not-installed" | "") ;;
    *) fail "after dpkg -r the package is \"$status_after\"" ;;
esac
for path in "${expected[@]}"; do
    [ ! -e "$path" ] || fail "$path is left after the removal"
done
[ -f /etc/lembrix/ERP.INI ] && [ -f /etc/lembrix/db.pw ] || fail "the removal took the administrator's settings"

# --- purging it ----------------------------------------------------------------------------
step "purging (dpkg --purge)"
printf 'unused\n' >/etc/lembrix/oauth-client.secret
mkdir -p /var/lib/lembrix && printf '{}\n' >/var/lib/lembrix/oauth.token
dpkg --purge lembrix
installed=0
for secret in /etc/lembrix/db.pw /etc/lembrix/smtp.pw /etc/lembrix/oauth-client.secret \
    /var/lib/lembrix/oauth.token; do
    [ ! -e "$secret" ] || fail "$secret is left after the purge"
done
[ -f /etc/lembrix/ERP.INI ] || fail "the purge took the settings file"
echo "package test passed"
