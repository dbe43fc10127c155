#!/usr/bin/env bash
# The release packages as a user gets them: the upgrade ZIP holds one folder with the
# executable, and the .deb unpacked into a scratch root has a menu entry with its icon, an
# executable whose libraries all resolve, the dependencies it declares, and starts. Then the service's
# package (service_deb_test.sh).
#   bash tests/packaging/deb_test.sh BUILD_DIR
set -u
BUILD=$1
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
# scripts/install-deps.sh brings every tool: a missing one is a fault of the set-up, not a reason to skip.
for tool in dpkg-deb dpkg-shlibdeps zip unzip desktop-file-validate; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/install-deps.sh brings it)"; exit 1; }
done
H=$(mktemp -d)
PID=
trap '[ -n "$PID" ] && kill $PID 2>/dev/null; rm -rf "$H"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
VERSION=$(sed -n 's/.*kAppVersion = "\([^"]*\)".*/\1/p' "$ROOT/src/core/version.h")

"$ROOT/scripts/package.sh" --build "$BUILD" --out "$H/dist" >"$H/package.out" 2>&1 || fail "package.sh failed: $(tail -n 5 "$H/package.out")"
zip="$H/dist/corvina-host-$VERSION.zip"
deb="$H/dist/corvina-host_${VERSION}_amd64.deb"
[ -f "$zip" ] || fail "no $zip"
[ -f "$deb" ] || fail "no $deb"

# ---- The upgrade ZIP: one outer folder, the executable inside with its execute bit ----
tops=$(unzip -Z1 "$zip" | cut -d/ -f1 | sort -u)
[ "$tops" = "corvina-host-$VERSION" ] || fail "the ZIP's top level is not one folder: $tops"
unzip -Z "$zip" "corvina-host-$VERSION/mirohost" | grep -q '^-rwx' || fail "the executable in the ZIP is not executable"

# ---- The Debian package ----
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = corvina-host ] || fail "package name $(field Package)"
[ "$(field Version)" = "$VERSION" ] || fail "version $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "architecture $(field Architecture)"
depends=$(field Depends)
for p in fonts-noto-cjk qt6-image-formats-plugins qt6-qpa-plugins libqt6core6 libqt6widgets6 libqt6network6 libzip4 libc6; do
  echo "$depends" | grep -qE "(^|, )$p( |,|$)" || fail "Depends lacks $p: $depends"
done
# Every declared package exists in Debian (installed here, as the build needed them).
for p in $(echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//'); do
  [ "$p" = qt6-websockets-abi ] && continue  # a virtual package
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || fail "declared package $p is unknown here"
done

R="$H/root"
dpkg-deb -x "$deb" "$R" || fail "dpkg-deb -x failed"
exe="$R/opt/corvina-host/mirohost"
[ -x "$exe" ] || fail "no executable at /opt/corvina-host/mirohost"
[ "$(readlink "$R/usr/bin/corvina-host")" = /opt/corvina-host/mirohost ] || fail "/usr/bin/corvina-host does not lead to the program"
desktop="$R/usr/share/applications/corvina-host.desktop"
[ -f "$desktop" ] || fail "no desktop entry"
grep -qx 'Type=Application' "$desktop" || fail "desktop entry: no Type=Application"
grep -qx 'Exec=/usr/bin/corvina-host' "$desktop" || fail "desktop entry: Exec is not /usr/bin/corvina-host"
grep -qx 'Icon=corvina-host' "$desktop" || fail "desktop entry: Icon is not corvina-host"
grep -q '^Categories=.*;' "$desktop" || fail "desktop entry: no Categories"
[ -s "$R/usr/share/icons/hicolor/scalable/apps/corvina-host.svg" ] || fail "no icon"
grep -q '<svg' "$R/usr/share/icons/hicolor/scalable/apps/corvina-host.svg" || fail "the icon is no SVG"
desktop-file-validate "$desktop" || fail "desktop-file-validate refused the entry"
unit="$R/usr/lib/systemd/user/corvina-host.service"
[ -f "$unit" ] || fail "no systemd user unit"
grep -qx 'ExecStart=/usr/bin/corvina-host --headless' "$unit" || fail "the user unit does not start the host without a window"
grep -qx 'Restart=on-failure' "$unit" || fail "the user unit does not restart on failure"
# The unit as systemd reads it, with the program where the package puts it.
if command -v systemd-analyze >/dev/null; then
  sed "s|/usr/bin/corvina-host|$R/usr/bin/corvina-host|" "$unit" >"$H/corvina-host.service"
  ln -sfn "$exe" "$R/usr/bin/corvina-host"
  systemd-analyze verify "$H/corvina-host.service" >"$H/verify.out" 2>&1 || fail "systemd-analyze verify: $(cat "$H/verify.out")"
  ln -sfn /opt/corvina-host/mirohost "$R/usr/bin/corvina-host"
fi
missing=$(ldd "$exe" | grep 'not found')
[ -z "$missing" ] && ldd "$exe" >/dev/null || fail "unresolved libraries: $missing"

# The unpacked program starts (without a display, on a server that is not there).
mkdir -p "$H/home"
HOME="$H/home" XDG_CONFIG_HOME="$H/home/.config" QT_QPA_PLATFORM=offscreen MIROHOST_SERVER_URL=http://127.0.0.1:9 \
  MIROHOST_STUN_HOSTS_19302=127.0.0.1 MIROHOST_STUN_HOSTS_3478=127.0.0.1 "$exe" >"$H/out" 2>&1 &
PID=$!
LOG="$H/home/Documents/mirohost_logs/app.log"
for _ in $(seq 1 100); do grep -q "电脑端启动 v$VERSION" "$LOG" 2>/dev/null && break; sleep 0.1; done
grep -q "\[I\]\[app\] 电脑端启动 v$VERSION" "$LOG" || fail "the packaged program did not start: $(tail -n 5 "$H/out")"
echo "ok: upgrade ZIP and Debian package"

# The service's package, built in the same run.
bash "$ROOT/tests/packaging/service_deb_test.sh" "$H/dist/corvina-service_${VERSION}_all.deb" || exit 1
