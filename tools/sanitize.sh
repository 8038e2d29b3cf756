#!/usr/bin/env bash
# Builds the C++ unit tests of the core (tests/cpp) with the address and
# undefined-behaviour sanitizers into build/cpp-asan and runs them; exits
# non-zero on a build failure, a failing test, or any sanitizer report.
#
# The build keeps Eigen's own index and size assertions on (no NDEBUG, no
# EIGEN_NO_DEBUG): an element access outside a matrix that still falls
# inside its buffer (row i of a column that exists, say) is invisible to the
# address sanitizer but stops Eigen's assertion. Leak detection is on, and
# the undefined-behaviour checks are fatal (the build passes
# -fno-sanitize-recover=all, and UBSAN_OPTIONS says halt_on_error as well).
#
# Usage: bash tools/sanitize.sh        (make sanitize)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build/cpp-asan"
log="$build/sanitize.log"
mkdir -p "$build"
jobs=$(nproc 2>/dev/null || echo 2)

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:exitcode=23"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=24"
export LSAN_OPTIONS="exitcode=25"

t0=$(date +%s)
echo "sanitize: configuring and building tests/cpp with -fsanitize=address,undefined"
if ! cmake -S tests/cpp -B "$build" -DZELKORA_SANITIZE=ON -DCMAKE_BUILD_TYPE=None \
     -DCMAKE_CXX_FLAGS="-O1 -g -fno-omit-frame-pointer" > "$build/configure.log" 2>&1; then
  cat "$build/configure.log"
  echo "sanitize: FAILED (configure)"
  exit 1
fi
# The build also lists the tests by running the instrumented binary, so the
# sanitizer settings above apply to it too.
if ! cmake --build "$build" -j "$jobs" > "$build/build.log" 2>&1; then
  tail -n 60 "$build/build.log"
  echo "sanitize: FAILED (build; full log in $build/build.log)"
  exit 1
fi
t1=$(date +%s)
echo "sanitize: built in $((t1 - t0)) s; running the tests"

# One process for the whole suite: a leak or an error anywhere is reported
# with its stack, and the run stops at the first error.
"$build/core_tests" --gtest_color=no > "$log" 2>&1
status=$?
t2=$(date +%s)

summary=$(grep -E '^\[  (PASSED|FAILED)  \]|^\[==========\] [0-9]+ tests? from' "$log" | tail -n 3)
[ -n "$summary" ] && echo "$summary"

# Any report of the sanitizers or of Eigen's assertions, whatever the exit code.
reports=$(grep -nE 'ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior|Leak)Sanitizer|Assertion .* failed' "$log")
if [ -n "$reports" ]; then
  echo "sanitize: sanitizer or assertion reports:"
  echo "$reports" | head -n 20
  # The first report with its stack.
  first=$(echo "$reports" | head -n 1 | cut -d: -f1)
  sed -n "$((first > 5 ? first - 5 : 1)),$((first + 40))p" "$log"
fi
tests=$(grep -oE '^\[==========\] [0-9]+ tests? from [0-9]+ test (suite|case)s? ran' "$log" | grep -oE '^\[==========\] [0-9]+' | grep -oE '[0-9]+$')
passed=$(grep -oE '^\[  PASSED  \] [0-9]+' "$log" | grep -oE '[0-9]+$')
failed=$(grep -oE '^\[  FAILED  \] [0-9]+ tests?' "$log" | grep -oE '[0-9]+' | head -n 1)
echo "sanitize: ran in $((t2 - t1)) s (exit status $status); full log in $log"
if [ "$status" -ne 0 ] || [ -n "$reports" ] || [ -z "$tests" ]; then
  [ -z "$tests" ] && echo "sanitize: the test binary did not finish its run"
  echo "sanitize: FAILED (${failed:-0} failing tests, sanitizer reports: $(echo -n "$reports" | grep -c '^' ))"
  exit 1
fi
echo "sanitize: no sanitizer report"
echo "sanitize: ${passed:-0} passed, 0 failed"
