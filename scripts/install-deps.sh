#!/usr/bin/env bash
# Installs exactly what the project builds and tests with: Debian packages through apt-get and
# the npm packages of the Node tools through `npm ci`. Idempotent and quiet when all is present.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-websockets-dev qcoro-qt6-dev libgl-dev libtgowt-dev
  # The player page draws its video in an OpenGL widget:
  libqt6opengl6-dev
  libgtest-dev libgmock-dev
  libmicrohttpd-dev libzip-dev qt6-image-formats-plugins fonts-noto-cjk libjpeg-dev zlib1g-dev
  libqrencode-dev
  # The window tests decode the QR codes they render:
  zbar-tools
  # The local player's screensaver inhibition is tested against a session bus of the test's own:
  dbus-daemon
  coturn curl iproute2 util-linux ca-certificates chromium ffmpeg
  # The service server's tests and benchmark with several processes sharing one state start their own Redis:
  redis-server
  # The release packages and their test: the upgrade ZIP, the .deb's library dependencies, its menu entry.
  zip unzip dpkg-dev desktop-file-utils
  # The local player's OpenGL drawing is tested in an X server of its own with Mesa's software OpenGL:
  xvfb xauth libgl1-mesa-dri
  # The wall's local player (loaded at run time; the headers build the player page):
  libmpv-dev
  # The test suite's syntax check of the Windows sources:
  g++-mingw-w64-x86-64
  # The fuzz targets (libFuzzer comes with clang's runtime libraries):
  clang libclang-rt-14-dev
)
# The benchmarks' anchors (nginx and wrk for the stream server, vipsthumbnail for thumbnails): only
# with --bench, the test suite and the host never need them.
BENCH_PACKAGES=(nginx-light wrk libvips-tools)
# Firefox ESR for the phone page's run in a second browser (playwright-core drives Debian's stock Firefox over
# WebDriver BiDi): only with --firefox.
FIREFOX_PACKAGES=(firefox-esr)
for arg in "$@"; do
  case "$arg" in
    --bench) DEBIAN_PACKAGES+=("${BENCH_PACKAGES[@]}") ;;
    --firefox) DEBIAN_PACKAGES+=("${FIREFOX_PACKAGES[@]}") ;;
  esac
done

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node 20 may come from elsewhere on a prepared machine; Debian's nodejs/npm otherwise.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# coturn's package starts a system-wide daemon; the service server runs its own on loopback.
if systemctl is-enabled coturn >/dev/null 2>&1; then systemctl disable --now coturn >/dev/null 2>&1 || true; fi
# The same for nginx: the stream benchmark starts its own on loopback.
if systemctl is-enabled nginx >/dev/null 2>&1; then systemctl disable --now nginx >/dev/null 2>&1 || true; fi
# And for Redis: the tests that need one start it on a free loopback port in a folder of their own.
if systemctl is-enabled redis-server >/dev/null 2>&1; then systemctl disable --now redis-server >/dev/null 2>&1 || true; fi

# Debian 12's own Node 18, unpacked by the service package's test only (the packaged service must run on it, while
# this machine may have a newer node): the .deb files from Debian's archive, kept in .deps/debian-node18. A failed
# download leaves that part of the test skipped, not the install broken.
node18=.deps/debian-node18
if ! ls "$node18"/nodejs_18.*.deb >/dev/null 2>&1; then
  v=$(apt-cache madison nodejs 2>/dev/null | awk '$3 ~ /^18\./ {print $3; exit}')
  if [ -n "$v" ]; then
    echo "fetching Debian's nodejs $v into $node18"
    rm -rf "$node18.part" && mkdir -p "$node18.part"
    if (cd "$node18.part" && apt-get download -qq "nodejs=$v" "libnode108=$v" node-undici node-acorn node-cjs-module-lexer >/dev/null 2>&1); then
      rm -rf "$node18" && mv "$node18.part" "$node18"
    else
      rm -rf "$node18.part"
      echo "warning: could not fetch Debian's nodejs 18; the service package's test skips its Node 18 part" >&2
    fi
  else
    echo "warning: apt knows no nodejs 18 (Debian 12's); the service package's test skips its Node 18 part" >&2
  fi
fi

for dir in tools/service-server tools/phone-sim tools/phone-page; do
  [ -f "$dir/package-lock.json" ] || continue
  stamp="$dir/node_modules/.installed-lock"
  if [ ! -f "$stamp" ] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
    echo "npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp "$dir/package-lock.json" "$stamp"
  fi
done

# The browser phone page the service server serves under /tool: a build of a second or less, redone when a
# source is newer than the bundle.
page=tools/phone-page
if [ -d "$page/node_modules" ] && { [ ! -f "$page/dist/app.js" ] || [ -n "$(find "$page/src" "$page/build.mjs" -newer "$page/dist/app.js" -print -quit)" ]; }; then
  (cd "$page" && node build.mjs)
fi
