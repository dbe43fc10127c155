#!/usr/bin/env bash
# Builds the release packages into dist/ (or OUT):
#   corvina-host-{version}.zip       the upgrade package: one folder "corvina-host-{version}" holding
#                                    the program folder (the executable "mirohost" and what lies beside it)
#   corvina-host_{version}_amd64.deb the Debian package: /opt/corvina-host/mirohost, /usr/bin/corvina-host,
#                                    a menu entry and its icon; its Depends come from dpkg-shlibdeps
#   corvina-service_{version}_all.deb the service server hosts and phones meet at: /usr/lib/corvina-service
#                                    (with its production node_modules and the browser phone page),
#                                    /usr/bin/corvina-service, /etc/corvina-service/config.json, a systemd unit
# Usage: scripts/package.sh [--build DIR] [--out DIR] [--zip-only | --deb-only | --service-only]
# --service-only needs no build of the host.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd -P)
BUILD=build
OUT=dist
WANT_ZIP=1
WANT_DEB=1
WANT_SERVICE=1
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    --zip-only) WANT_DEB=0; WANT_SERVICE=0; shift ;;
    --deb-only) WANT_ZIP=0; shift ;;
    --service-only) WANT_ZIP=0; WANT_DEB=0; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
VERSION=$(sed -n 's/.*kAppVersion = "\([^"]*\)".*/\1/p' src/core/version.h)
[ -n "$VERSION" ] || { echo "no version in src/core/version.h" >&2; exit 1; }

# The executable, built when it is missing.
if [ "$WANT_ZIP$WANT_DEB" != 00 ] && [ ! -x "$BUILD/mirohost" ]; then
  . scripts/build_lib.sh
  configure_build_dir "$BUILD"
  run_build "$BUILD" mirohost
fi
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd -P)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# ---- The upgrade ZIP ----
if [ "$WANT_ZIP" = 1 ]; then
  top="corvina-host-$VERSION"
  mkdir -p "$WORK/zip/$top"
  install -m 0755 "$BUILD/mirohost" "$WORK/zip/$top/mirohost"
  strip --strip-unneeded "$WORK/zip/$top/mirohost"
  install -m 0644 packaging/corvina-host.svg "$WORK/zip/$top/corvina-host.svg"
  rm -f "$OUT/$top.zip"
  (cd "$WORK/zip" && zip -q -r -X "$OUT/$top.zip" "$top")
  echo "$OUT/$top.zip"
fi

# ---- The Debian package ----
if [ "$WANT_DEB" = 1 ]; then
  pkg="$WORK/deb"
  mkdir -p "$pkg/DEBIAN" "$pkg/opt/corvina-host" "$pkg/usr/bin" "$pkg/usr/share/applications" "$pkg/usr/lib/systemd/user" \
    "$pkg/usr/share/icons/hicolor/scalable/apps" "$pkg/usr/share/doc/corvina-host"
  install -m 0755 "$BUILD/mirohost" "$pkg/opt/corvina-host/mirohost"
  strip --strip-unneeded "$pkg/opt/corvina-host/mirohost"
  ln -s /opt/corvina-host/mirohost "$pkg/usr/bin/corvina-host"
  install -m 0644 packaging/corvina-host.desktop "$pkg/usr/share/applications/corvina-host.desktop"
  install -m 0644 packaging/corvina-host.service "$pkg/usr/lib/systemd/user/corvina-host.service"
  install -m 0644 packaging/corvina-host.svg "$pkg/usr/share/icons/hicolor/scalable/apps/corvina-host.svg"
  printf 'CorvinaNAS desktop host %s\n' "$VERSION" >"$pkg/usr/share/doc/corvina-host/README"

  # The libraries the executable links, as Debian packages; then what it needs at run time
  # besides: the window system plugins, Chinese fonts and the WebP image plugin.
  mkdir -p "$WORK/shlibs/debian"
  printf 'Source: corvina-host\n\nPackage: corvina-host\nArchitecture: amd64\n' >"$WORK/shlibs/debian/control"
  shlibs=$(cd "$WORK/shlibs" && dpkg-shlibdeps -O "$pkg/opt/corvina-host/mirohost" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
  [ -n "$shlibs" ] || { echo "dpkg-shlibdeps found no libraries" >&2; exit 1; }
  size=$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)
  cat >"$pkg/DEBIAN/control" <<CONTROL
Package: corvina-host
Version: $VERSION
Architecture: amd64
Maintainer: Corvina <dev@corvina.invalid>
Installed-Size: $size
Depends: $shlibs, qt6-qpa-plugins, qt6-image-formats-plugins, fonts-noto-cjk
Recommends: libmpv2
Section: net
Priority: optional
Description: CorvinaNAS desktop host
 The PC side of a phone-to-PC file service: phones reach this PC through a
 signalling server and a WebRTC data channel to browse, transfer and back up
 files, watch its videos and share folders.
CONTROL
  deb="$OUT/corvina-host_${VERSION}_amd64.deb"
  rm -f "$deb"
  dpkg-deb --root-owner-group --build "$pkg" "$deb" >/dev/null
  echo "$deb"
fi

# ---- The service's Debian package ----
if [ "$WANT_SERVICE" = 1 ]; then
  src=tools/service-server
  page=tools/phone-page/dist
  [ -f "$page/index.html" ] || { echo "no browser phone page in $page (scripts/install-deps.sh builds it)" >&2; exit 1; }
  pkg="$WORK/service"
  lib="$pkg/usr/lib/corvina-service"
  mkdir -p "$pkg/DEBIAN" "$lib/bin" "$lib/lib" "$lib/phone-page" "$pkg/usr/bin" "$pkg/etc/corvina-service" \
    "$pkg/lib/systemd/system" "$pkg/usr/share/doc/corvina-service/examples"
  install -m 0644 "$src/server.js" "$src/package.json" "$src/package-lock.json" "$lib/"
  install -m 0644 "$src"/lib/*.js "$lib/lib/"
  install -m 0755 "$src/bin/corvina-service" "$lib/bin/corvina-service"
  find "$page" -maxdepth 1 -type f ! -name '.*' -exec install -m 0644 {} "$lib/phone-page/" \;
  # The production dependencies exactly as locked, installed here once: nothing is fetched at install or run time.
  (cd "$lib" && npm ci --omit=dev --prefer-offline --no-audit --no-fund --loglevel=error >/dev/null) \
    || { echo "npm ci --omit=dev failed for the service" >&2; exit 1; }
  rm -f "$lib/node_modules/.package-lock.json"
  ln -s /usr/lib/corvina-service/bin/corvina-service "$pkg/usr/bin/corvina-service"
  install -m 0600 packaging/corvina-service.json "$pkg/etc/corvina-service/config.json"
  install -m 0644 packaging/corvina-service.service "$pkg/lib/systemd/system/corvina-service.service"
  install -m 0644 packaging/nginx-corvina-service.conf "$pkg/usr/share/doc/corvina-service/examples/nginx-corvina-service.conf"
  cat >"$pkg/usr/share/doc/corvina-service/README" <<README
Corvina service $VERSION: the server CorvinaNAS hosts register with and phones join through.

  /etc/corvina-service/config.json    its configuration (root only: it holds the TURN secret and admin token)
  corvina-service check-config        checks it (exit code 2 and one line naming the fault)
  systemctl enable --now corvina-service
  corvina-service admin hosts         the admin API with the configuration's token (see corvina-service --help)

Behind nginx: examples/nginx-corvina-service.conf. State lives in /var/lib/corvina-service.
README
  printf '/etc/corvina-service/config.json\n' >"$pkg/DEBIAN/conffiles"
  # Not enabled on install: the configuration wants its public URL first.
  cat >"$pkg/DEBIAN/postinst" <<'SCRIPT'
#!/bin/sh
set -e
if [ "$1" = configure ] && [ -d /run/systemd/system ]; then
  systemctl daemon-reload >/dev/null 2>&1 || true
  systemctl try-restart corvina-service.service >/dev/null 2>&1 || true
fi
SCRIPT
  cat >"$pkg/DEBIAN/prerm" <<'SCRIPT'
#!/bin/sh
set -e
if [ "$1" = remove ] && [ -d /run/systemd/system ]; then
  systemctl disable --now corvina-service.service >/dev/null 2>&1 || true
fi
SCRIPT
  cat >"$pkg/DEBIAN/postrm" <<'SCRIPT'
#!/bin/sh
set -e
if [ -d /run/systemd/system ]; then systemctl daemon-reload >/dev/null 2>&1 || true; fi
SCRIPT
  chmod 0755 "$pkg/DEBIAN/postinst" "$pkg/DEBIAN/prerm" "$pkg/DEBIAN/postrm"
  size=$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)
  cat >"$pkg/DEBIAN/control" <<CONTROL
Package: corvina-service
Version: $VERSION
Architecture: all
Maintainer: Corvina <dev@corvina.invalid>
Installed-Size: $size
Depends: nodejs (>= 18)
Suggests: coturn, nginx
Section: net
Priority: optional
Description: Corvina service for CorvinaNAS hosts and phones
 The server that CorvinaNAS desktop hosts register with and phones join
 through: pairing codes, WebRTC signalling, TURN credentials for a coturn,
 share sync, log uploads, update checks and upgrade packages, with an admin
 API. Runs as a hardened systemd service from one configuration file.
CONTROL
  deb="$OUT/corvina-service_${VERSION}_all.deb"
  rm -f "$deb"
  dpkg-deb --root-owner-group --build "$pkg" "$deb" >/dev/null
  echo "$deb"
fi
