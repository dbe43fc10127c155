#!/usr/bin/env bash
# The service's Debian package as an administrator gets it, unpacked into a scratch root: the server with its
# own production modules (nothing to fetch), the command, the configuration as a conffile that check-config
# accepts (and a broken one it refuses with exit code 2), a systemd unit that systemd-analyze accepts, and the
# packaged server starting, answering and stopping. Then the same on Debian 12's own Node 18, taken from
# .deps/debian-node18 (scripts/install-deps.sh fetches it there; without it that part is skipped, saying so).
#   bash tests/packaging/service_deb_test.sh [corvina-service_VERSION_all.deb]   (builds it when not given)
set -u
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
for tool in dpkg-deb curl node; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/install-deps.sh brings it)"; exit 1; }
done
H=$(mktemp -d)
PID=
trap '[ -n "$PID" ] && kill $PID 2>/dev/null; rm -rf "$H"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
VERSION=$(sed -n 's/.*kAppVersion = "\([^"]*\)".*/\1/p' "$ROOT/src/core/version.h")

deb=${1:-}
if [ -z "$deb" ]; then
  "$ROOT/scripts/package.sh" --service-only --out "$H/dist" >"$H/package.out" 2>&1 || fail "package.sh failed: $(tail -n 5 "$H/package.out")"
  deb="$H/dist/corvina-service_${VERSION}_all.deb"
fi
[ -f "$deb" ] || fail "no $deb"

# ---- Control data ----
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = corvina-service ] || fail "package name $(field Package)"
[ "$(field Version)" = "$VERSION" ] || fail "version $(field Version), not the host's $VERSION"
[ "$(field Architecture)" = all ] || fail "architecture $(field Architecture)"
echo "$(field Depends)" | grep -qE '(^|, )nodejs \(>= 18\)' || fail "Depends lacks nodejs (>= 18): $(field Depends)"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles 2>/dev/null | grep -qx /etc/corvina-service/config.json \
  || fail "the configuration is not a conffile"

# ---- Contents ----
R="$H/root"
dpkg-deb -x "$deb" "$R" || fail "dpkg-deb -x failed"
L="$R/usr/lib/corvina-service"
cmd="$L/bin/corvina-service"
for f in server.js lib/config.js lib/service.js node_modules/socket.io/package.json phone-page/index.html phone-page/app.js; do
  [ -f "$L/$f" ] || fail "no /usr/lib/corvina-service/$f"
done
[ -x "$cmd" ] || fail "the command is not executable"
[ ! -e "$L/node_modules/socket.io-client" ] || fail "development modules in the package (socket.io-client)"
[ "$(readlink "$R/usr/bin/corvina-service")" = /usr/lib/corvina-service/bin/corvina-service ] || fail "/usr/bin/corvina-service does not lead to the command"
conf="$R/etc/corvina-service/config.json"
[ "$(stat -c %a "$conf")" = 600 ] || fail "the configuration (secrets) is readable beyond root: mode $(stat -c %a "$conf")"
unit="$R/lib/systemd/system/corvina-service.service"
[ -f "$unit" ] || fail "no systemd unit"
for line in DynamicUser=yes StateDirectory=corvina-service ProtectSystem=strict NoNewPrivileges=yes PrivateTmp=yes \
  'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' 'ExecReload=/bin/kill -HUP $MAINPID' Restart=on-failure \
  'ExecStart=/usr/bin/corvina-service run --config %d/config.json' 'LoadCredential=config.json:/etc/corvina-service/config.json'; do
  grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done
if command -v systemd-analyze >/dev/null; then
  # As systemd reads it, with the command and the configuration where the scratch root has them.
  sed -e "s|/usr/bin/corvina-service|$cmd|" -e "s|/etc/corvina-service/|$R/etc/corvina-service/|" "$unit" >"$H/corvina-service.service"
  systemd-analyze verify "$H/corvina-service.service" >"$H/verify.out" 2>&1 || fail "systemd-analyze verify: $(cat "$H/verify.out")"
else
  echo "note: systemd-analyze is not installed; the unit was not verified"
fi

# ---- The packaged server, with the node given as arguments (a wrapper and the binary) ----
# Checks the shipped configuration, refuses a broken one, and starts on a free port from a copy of the shipped
# one with its state in the scratch folder: the update check and the phone page answer, SIGTERM stops it.
# Starts the packaged server on $H/run.json under the given runtime ("$@") and sets the caller's `url` to the
# address it listens on ("" when it did not start within 10 s).
serve() {
  "$@" "$cmd" run --config "$H/run.json" >"$H/run.out" 2>&1 &
  PID=$!
  url=
  for _ in $(seq 1 100); do
    url=$(sed -n 's/.*listening on \(http:[^ ]*\).*/\1/p' "$H/run.out")
    [ -n "$url" ] && break
    kill -0 $PID 2>/dev/null || break
    sleep 0.1
  done
}

# Stops it with SIGTERM and sets the caller's `code` to its exit code, or "running" when it has not ended after 5 s.
stop_served() {
  kill -TERM $PID
  for _ in $(seq 1 50); do kill -0 $PID 2>/dev/null || break; sleep 0.1; done
  if kill -0 $PID 2>/dev/null; then code=running; return; fi
  wait $PID; code=$?
  PID=
}

exercise() {
  local label=$1; shift
  local out
  out=$("$@" "$cmd" check-config --config "$conf" 2>&1) || fail "$label: check-config refused the shipped configuration: $out"
  case "$out" in "config ok: $conf: listen 127.0.0.1:3000, "*) ;; *) fail "$label: check-config said: $out" ;; esac
  printf '{"publicUrl":"http://127.0.0.1:3000","listen":{"port":"3000"},"turn":{"urls":["turn:127.0.0.1:3478"]}}' >"$H/bad.json"
  "$@" "$cmd" check-config --config "$H/bad.json" >"$H/bad.out" 2>&1
  [ $? = 2 ] || fail "$label: check-config did not refuse a broken configuration with exit code 2: $(cat "$H/bad.out")"
  [ "$(cat "$H/bad.out")" = "config refused: $H/bad.json: listen.port must be a whole number" ] || fail "$label: check-config said: $(cat "$H/bad.out")"
  "$@" "$cmd" run --config "$H/bad.json" >"$H/bad.out" 2>&1
  [ $? = 2 ] || fail "$label: run did not refuse a broken configuration with exit code 2: $(cat "$H/bad.out")"

  sed -e 's|"port": 3000|"port": 0|' -e "s|/var/lib/corvina-service|$H/state-$label|g" "$conf" >"$H/run.json"
  local url
  serve "$@"
  [ -n "$url" ] || fail "$label: the packaged server did not start: $(tail -n 5 "$H/run.out")"
  curl -sf --max-time 5 "$url/update-check?platform=desktop&version=1.1" | grep -q "\"latest\":\"$VERSION\",\"needUpdate\":true" \
    || fail "$label: the update check did not answer"
  curl -sf --max-time 5 "$url/tool" | grep -q '<script' || fail "$label: the phone page is not served"
  [ "$(curl -s --max-time 5 -o /dev/null -w '%{http_code}' "$url/douban/search?q=x")" = 404 ] || fail "$label: the development stand-ins are served"
  [ -f "$H/state-$label/state.json" ] || [ -d "$H/state-$label/logs" ] || fail "$label: no state folder"
  local code
  stop_served
  [ "$code" = running ] && fail "$label: the server did not stop on SIGTERM"
  [ "$code" = 0 ] || fail "$label: the server ended with $code on SIGTERM: $(tail -n 3 "$H/run.out")"
  exercise_redis "$label" "$@"
  echo "ok: the packaged service on $label"
}

# With "redis" set, the packaged server keeps its state in a redis-server of the test's own (skipped, saying so,
# where there is none): it starts, takes its lease there, answers, and leaves no lease behind when stopped.
exercise_redis() {
  local label=$1; shift
  if ! command -v redis-server >/dev/null || ! command -v redis-cli >/dev/null; then
    echo "SKIP ($label, Redis): redis-server is not installed"
    return
  fi
  local port rpid url=
  port=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
  mkdir -p "$H/redis-$label"
  redis-server --bind 127.0.0.1 --port "$port" --dir "$H/redis-$label" --save '' --appendonly no >"$H/redis.out" 2>&1 &
  rpid=$!
  for _ in $(seq 1 50); do redis-cli -p "$port" ping 2>/dev/null | grep -q PONG && break; sleep 0.1; done
  node -e 'const f=process.argv[1];const c=JSON.parse(require("fs").readFileSync(f,"utf8"));c.redis=process.argv[2];require("fs").writeFileSync(f,JSON.stringify(c))' \
    "$H/run.json" "redis://127.0.0.1:$port"
  serve "$@"
  [ -n "$url" ] || { kill $rpid; fail "$label: the packaged server did not start on Redis: $(tail -n 5 "$H/run.out")"; }
  curl -sf --max-time 5 "$url/update-check?platform=desktop&version=1.1" | grep -q '"needUpdate":true' \
    || { kill $rpid; fail "$label: the update check did not answer on Redis"; }
  [ "$(redis-cli -p "$port" --scan --pattern 'corvina:process:*' | wc -l)" = 1 ] || { kill $rpid; fail "$label: the server holds no lease in Redis"; }
  local code
  stop_served
  [ "$code" = running ] && { kill $rpid; fail "$label: the server on Redis did not stop on SIGTERM"; }
  local left
  left=$(redis-cli -p "$port" --scan --pattern 'corvina:process:*' | wc -l)
  kill $rpid; wait $rpid 2>/dev/null
  [ "$code" = 0 ] || fail "$label: the server on Redis ended with $code on SIGTERM: $(tail -n 3 "$H/run.out")"
  [ "$left" = 0 ] || fail "$label: the stopped server left its lease in Redis"
  echo "ok: the packaged service on $label with Redis"
}
exercise "node $(node --version)" node

# ---- Debian 12's own Node 18 ----
N18="$ROOT/.deps/debian-node18"
if ! ls "$N18"/nodejs_18.*.deb >/dev/null 2>&1; then
  echo "SKIP (Node 18): Debian's nodejs 18 is not in $N18 (scripts/install-deps.sh fetches it with apt-get download)"
elif [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
  echo "SKIP (Node 18): needs root and unshare to lay Debian's /usr/share/nodejs over this machine's"
else
  for d in "$N18"/*.deb; do dpkg-deb -x "$d" "$H/n18" || fail "cannot unpack $d"; done
  # Debian's node loads parts of itself (undici, acorn, cjs-module-lexer) from /usr/share/nodejs: lay the
  # unpacked tree over /usr/share in a mount namespace of its own, nothing changes outside it.
  cat >"$H/node18" <<WRAP
#!/bin/sh
exec unshare -m sh -c 'mount -t overlay overlay -o lowerdir=$H/n18/usr/share:/usr/share /usr/share && LD_LIBRARY_PATH=$H/n18/usr/lib/x86_64-linux-gnu exec $H/n18/usr/bin/node "\$@"' node18 "\$@"
WRAP
  chmod +x "$H/node18"
  v=$("$H/node18" --version 2>&1)
  case "$v" in
    v18.*) exercise "node $v" "$H/node18" ;;
    *) echo "SKIP (Node 18): Debian's node does not run here: $v" ;;
  esac
fi
echo "ok: the service's Debian package"
