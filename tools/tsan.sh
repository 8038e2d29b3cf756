#!/usr/bin/env bash
# Builds the C++ unit tests of the core (tests/cpp) with the thread
# sanitizer into build/cpp-tsan and runs the whole suite (the searches run
# their candidates on TBB threads; the Threads tests run searches side by
# side on several threads); exits non-zero on a build failure, a failing
# test, or any thread sanitizer report.
#
# TBB itself is not instrumented: tests/cpp/tsan.supp suppresses the
# reports whose innermost frame is TBB's own code, and the core's parallel
# loop (src/parallel.h) states its memory ordering with atomics that the
# sanitizer sees, so that every access of the core is still checked.
#
# A TBB loop keeps the reference counts of its task tree (std::atomic, in
# the stack frame of the thread that started the loop); the worker that
# ends the last task decrements them, and the starting thread learns of it
# inside libtbb, where the sanitizer cannot see it. When that thread later
# reuses the stack for plain data, the sanitizer takes the worker's atomic
# write and the plain write for a race (the worker's stack cannot even be
# restored). report_atomic_races=0 leaves those pairs (an atomic access
# against a plain one) unreported; races between plain accesses, which is
# what the core's own data would show, are all still reported.
#
# The same reuse also pairs a plain read made in TBB's header code by a
# worker with the starting thread's later plain write; the suppression of
# TBB's frames matches it only if the sanitizer can restore the worker's
# stack, which its default history of accesses lost, now and then, in the
# long searches of the climb tests (one report in about ten runs, "failed
# to restore the stack"). history_size=7, the largest, keeps enough of it.
#
# Usage: bash tools/tsan.sh        (make tsan)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build/cpp-tsan"
log="$build/tsan.log"
mkdir -p "$build"
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 6 ] && jobs=6

export TSAN_OPTIONS="halt_on_error=0:report_atomic_races=0:second_deadlock_stack=1:history_size=7:suppressions=$root/tests/cpp/tsan.supp:exitcode=26"

t0=$(date +%s)
echo "tsan: configuring and building tests/cpp with -fsanitize=thread"
if ! cmake -S tests/cpp -B "$build" -DZELKORA_TSAN=ON -DCMAKE_BUILD_TYPE=None \
     -DCMAKE_CXX_FLAGS="-O1 -g" > "$build/configure.log" 2>&1; then
  cat "$build/configure.log"
  echo "tsan: FAILED (configure)"
  exit 1
fi
if ! cmake --build "$build" -j "$jobs" > "$build/build.log" 2>&1; then
  tail -n 60 "$build/build.log"
  echo "tsan: FAILED (build; full log in $build/build.log)"
  exit 1
fi
t1=$(date +%s)
echo "tsan: built in $((t1 - t0)) s; running the tests"
"$build/core_tests" --gtest_color=no > "$log" 2>&1
status=$?
t2=$(date +%s)
reports=$(grep -c 'WARNING: ThreadSanitizer' "$log")
passed=$(grep -oE '^\[  PASSED  \] [0-9]+' "$log" | grep -oE '[0-9]+$')
echo "tsan: ran in $((t2 - t1)) s (exit status $status); full log in $log"
if [ "$status" -ne 0 ] || [ "$reports" -ne 0 ] || [ -z "$passed" ]; then
  if [ "$reports" -ne 0 ]; then
    first=$(grep -n 'WARNING: ThreadSanitizer' "$log" | head -n 1 | cut -d: -f1)
    sed -n "${first},$((first + 40))p" "$log"
  fi
  echo "tsan: FAILED ($reports thread sanitizer reports)"
  exit 1
fi
echo "tsan: no thread sanitizer report; ${passed} passed, 0 failed"
