#!/usr/bin/env bash
# Prints, for each test that failed in the CTest runs of the given build folders since STAMP was made, the lines
# of its output that say why (failed assertions, errors, timeouts), a few dozen at most. The whole output stays in
# each folder's Testing/Temporary/LastTest.log; this puts the reasons at the end of a long log, where a reader of
# only its last lines still finds them.
#   scripts/failure-summary.sh STAMP BUILD_DIR...
set -uo pipefail
stamp=$1
shift
for dir in "$@"; do
  failed="$dir/Testing/Temporary/LastTestsFailed.log"
  log="$dir/Testing/Temporary/LastTest.log"
  [ -s "$failed" ] && [ "$failed" -nt "$stamp" ] && [ -f "$log" ] || continue
  while IFS= read -r entry; do
    name=${entry#*:}
    echo "== failed in $(basename "$dir"): $name"
    awk -v name="$name" '
      $0 ~ /^[0-9]+\/[0-9]+ Testing: / { inside = (substr($0, index($0, ": ") + 2) == name); next }
      inside && index($0, "\"" name "\" end time:") == 1 { inside = 0 }
      # node:test writes a long message on the lines under "error: |-"
      inside && more > 0 { more--; print "  " substr($0, 1, 600); next }
      inside && /^ *error: [|>]/ { more = 3 }
      inside && /not ok|[Ee]rror|FAIL|Failure|[Ee]xpected|[Aa]ctual|Which is|Value of|timed out|[Tt]imeout|Assertion|runtime error|Sanitizer/ { print "  " substr($0, 1, 600) }
    ' "$log" | head -n 40
  done < "$failed"
done
