# Shared by the build and benchmark scripts; sourced, not run.

# configure_build_dir DIR [CMAKE ARGS...]: configures DIR with Ninja unless it already is,
# for this source folder. A folder configured from another checkout (a copied or moved
# tree) is cleared first: its cache would build that other tree's sources.
configure_build_dir() {
  local dir="$1"; shift
  local src; src="$(pwd -P)"
  if [ -f "$dir/CMakeCache.txt" ]; then
    local home; home="$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$dir/CMakeCache.txt")"
    if [ "$(cd "$home" 2>/dev/null && pwd -P)" != "$src" ]; then
      echo "$dir/ was configured for $home; configuring it again for $src" >&2
      rm -rf "$dir"
    fi
  fi
  if [ ! -f "$dir/build.ninja" ]; then
    # A compiler cache, when the machine has one, makes rebuilds of other checkouts cheap.
    local launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
  fi
}

# run_build DIR [NINJA ARGS...]: builds DIR; the progress lines are left out, everything
# else (warnings, errors) is shown. Returns the build's own exit status.
run_build() {
  local dir="$1"; shift
  local log; log="$(mktemp)"
  local status=0
  cmake --build "$dir" -- "$@" >"$log" 2>&1 || status=$?
  grep -vE '^\[[0-9]+/[0-9]+\] ' "$log" >&2 || true
  rm -f "$log"
  if [ "$status" -ne 0 ]; then echo "build failed in $dir (exit $status)" >&2; fi
  return "$status"
}
