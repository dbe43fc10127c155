#!/usr/bin/env bash
# Builds the release packages into dist/ (or OUT):
#   corvina-host-{version}.zip       the upgrade package: one folder "corvina-host-{version}" holding
#                                    the program folder (the executable "mirohost" and what lies beside it)
#   corvina-host_{version}_amd64.deb the Debian package: /opt/corvina-host/mirohost, /usr/bin/corvina-host,
#                                    a menu entry and its icon; its Depends come from dpkg-shlibdeps
# Usage: scripts/package.sh [--build DIR] [--out DIR] [--zip-only | --deb-only]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd -P)
BUILD=build
OUT=dist
WANT_ZIP=1
WANT_DEB=1
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    --zip-only) WANT_DEB=0; shift ;;
    --deb-only) WANT_ZIP=0; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
VERSION=$(sed -n 's/.*kAppVersion = "\([^"]*\)".*/\1/p' src/core/version.h)
[ -n "$VERSION" ] || { echo "no version in src/core/version.h" >&2; exit 1; }

# The executable, built when it is missing.
if [ ! -x "$BUILD/mirohost" ]; then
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
