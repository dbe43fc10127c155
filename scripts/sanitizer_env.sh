# Shared by the sanitizer and fuzz scripts; sourced, not run.
# Every finding stops the process with a failing status; leaks are reported at exit. Only
# third-party leaks are suppressed (scripts/lsan.supp says which and why).
_supp="$(pwd -P)/scripts/lsan.supp"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:check_initialization_order=1:detect_stack_use_after_return=0:strict_string_checks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$_supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
unset _supp
