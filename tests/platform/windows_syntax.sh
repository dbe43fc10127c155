#!/bin/sh
# The Windows sources, checked with Debian's MinGW-w64 cross compiler: the Win32-only files on
# their own, the Qt-using ones with the (Linux) Qt and QCoro headers, which are enough for a
# syntax check. Exit 77 (skipped) when the cross compiler is not installed.
#   sh tests/platform/windows_syntax.sh SRC_DIR "QT_AND_QCORO_INCLUDE_DIRS (separated by ;)"
SRC=$1
INCLUDES=$2
CXX=x86_64-w64-mingw32-g++
if ! command -v "$CXX" >/dev/null 2>&1; then
  echo "SKIP: $CXX not found; install Debian's g++-mingw-w64-x86-64 (scripts/install-deps.sh does)"
  exit 77
fi
qt_flags=""
OLDIFS=$IFS
IFS=';'
for dir in $INCLUDES; do
  # The host's own C library headers must not stand in for MinGW's.
  case "$dir" in ""|/usr/include|/usr/local/include) continue ;; esac
  case " $qt_flags " in *" -I$dir "*) continue ;; esac
  qt_flags="$qt_flags -I$dir"
done
IFS=$OLDIFS
status=0
check() { # check FLAGS FILE
  # Qt's headers redeclare a few exported functions, which MinGW warns about; nothing of ours.
  if out=$($CXX -std=c++20 -fsyntax-only -fcoroutines -Wall -Wextra -Wno-attributes -I"$SRC" $1 "$SRC/$2" 2>&1); then
    echo "ok: $2"
  else
    echo "FAIL: $2"
    echo "$out" | head -n 40
    status=1
  fi
}
for f in platform/win/win32_api.cpp platform/win/win32_files.cpp; do check "" "$f"; done
for f in platform/platform_win.cpp platform/platform_win_files.cpp platform/platform_win_system.cpp platform/platform_win_signals.cpp \
         platform/platform_common.cpp platform/tool_process.cpp platform/win/win_tool_text.cpp \
         platform/platform_win_upgrade.cpp platform/upgrade_script_text.cpp platform/display_awake_win.cpp platform/words.cpp; do
  check "$qt_flags" "$f"
done
exit $status
