#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: in the normal build,
# then again in a build under AddressSanitizer and UndefinedBehaviorSanitizer.
# With --tsan the tests run once, in a build under ThreadSanitizer.
# Every build made here treats compiler warnings as errors.
#
# A sanitizer report fails the run, also one written by a program a test
# started (the backend, the helper): reports go to files in one folder, and
# any file found there afterwards fails the run, whatever the exit codes said.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
asan_build_dir="${ASAN_BUILD_DIR:-$root/build-asan}"
tsan_build_dir="${TSAN_BUILD_DIR:-$root/build-tsan}"

tsan=false
case "${1:-}" in
  "") ;;
  --tsan) tsan=true ;;
  *)
    echo "usage: scripts/test.sh [--tsan]" >&2
    exit 2
    ;;
esac

run_tests() {
  ctest --test-dir "$1" --output-on-failure -j"${JOBS:-$(nproc)}" --timeout 600
}

# Builds a sanitized tree without benchmarks (their timings mean nothing there).
build_sanitized() {
  BUILD_DIR="$1" "$root/scripts/setup.sh" -DOSTREL_SANITIZE="$2" -DOSTREL_BUILD_BENCH=OFF \
    -DOSTREL_WARNINGS_AS_ERRORS=ON
}

# Runs the tests of a sanitized tree; the caller has exported the sanitizer
# options, which send every report to "$reports".
run_sanitized() {
  local dir="$1" reports="$2" status=0
  run_tests "$dir" || status=$?
  if compgen -G "$reports/*" >/dev/null; then
    for report in "$reports"/*; do
      echo "==== sanitizer report $(basename "$report")"
      cat "$report"
    done >&2
    echo "test: sanitizer reports found (above)" >&2
    status=1
  fi
  return "$status"
}

reports="$(mktemp -d)"
trap 'rm -rf "$reports"' EXIT

if "$tsan"; then
  build_sanitized "$tsan_build_dir" thread
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan:suppressions=$root/scripts/tsan-suppressions.txt"
  run_sanitized "$tsan_build_dir" "$reports"
  exit
fi

BUILD_DIR="$build_dir" "$root/scripts/setup.sh" -DOSTREL_WARNINGS_AS_ERRORS=ON
run_tests "$build_dir"

build_sanitized "$asan_build_dir" address
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export OSTREL_UBSAN_LOG="$reports/ubsan"
export LSAN_OPTIONS="log_path=$reports/lsan:suppressions=$root/scripts/lsan-suppressions.txt"
run_sanitized "$asan_build_dir" "$reports"
