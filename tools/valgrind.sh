#!/usr/bin/env bash
# Runs a few small fits of the installed package under valgrind's memcheck
# and checks the log; exits non-zero on a finding. (make valgrind; R_LIBS
# must point at the library that holds Zelkora, as make sets it.)
#
# The R script below calls every entry point once on a small data set: the
# .Call entries RUVivudazodiz and RUVivudazodiz_seeded, the internal fit
# entry zelkora_fit and the user function zelkora() when the package has
# them, a few calls that the argument checks reject (the error path leaves
# through a C++ exception, which must free what the call allocated), a
# degenerate start, and a search stopped by a time limit as by an interrupt.
#
# What counts as a finding, and why the filter:
#   * any invalid read, write or free, any mismatched free or overlapping
#     copy, anywhere in the process: R itself runs clean of these, so every
#     one of them is ours or a sign that we corrupted R's memory;
#   * a use of an uninitialised value (conditional jump, use of a value,
#     system call parameter) whose stack has a frame of our library (our
#     sources, or the Rcpp and Eigen code compiled into Zelkora.so): R and
#     the system libraries have a few of these of their own (in the
#     compiler of regular expressions, in zlib, in the byte-code engine),
#     which we can neither fix nor suppress one by one;
#   * a "definitely lost" block whose allocation stack has a frame of our
#     library. R does not free its heap at exit, so "still reachable" and
#     "possibly lost" blocks (R's own pools, pointers into the middle of
#     its vector cells) are expected and ignored, and so are definitely lost
#     blocks allocated by R alone (its start-up parsing keeps a few).
# valgrind's own exit code (--error-exitcode) is printed but not used as
# the verdict, since it also counts R's own uninitialised-value reports.
set -uo pipefail
cd "$(dirname "$0")/.."
out="build/valgrind"
mkdir -p "$out"
log="$out/memcheck.log"
script="$out/fit.R"
rm -f "$log"

if ! command -v valgrind > /dev/null 2>&1; then
  echo "valgrind: installing valgrind from Debian"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get update -qq > /dev/null 2>&1
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends valgrind > /dev/null 2>&1
  if ! command -v valgrind > /dev/null 2>&1; then
    echo "valgrind: FAILED (valgrind is not installed and could not be installed)"
    exit 1
  fi
fi

cat > "$script" << 'EOF'
suppressPackageStartupMessages(library(Zelkora))
# 60 individuals, 4 variables: two pairs of variables that copy each other
# within each of two groups, so that blocks of dependent variables form.
set.seed(7)
g <- rep(1:2, each = 30)
a <- ifelse(g == 1, sample(1:3, 60, TRUE, c(.7, .2, .1)), sample(1:3, 60, TRUE, c(.1, .2, .7)))
b <- ifelse(runif(60) < .8, a, sample(1:3, 60, TRUE))
c1 <- sample(1:2, 60, TRUE)
d1 <- ifelse(runif(60) < .8, c1, 3 - c1)
x <- cbind(a, b, c1, d1)
m <- c(3, 3, 2, 2)
ok <- function(r) stopifnot(is.list(r), is.finite(r$bic), all(is.finite(r$probapost)))
ok(.Call("RUVivudazodiz_seeded", x, m, 2L, c(0, 0, 1, 1), 1L, 3L, 11L, PACKAGE = "Zelkora"))
ok(.Call("RUVivudazodiz", x, m, 2, 0:3, 0, 2, PACKAGE = "Zelkora"))
# A variable with more than five modalities in a block: the path that
# improves the block's correspondence by its own local search.
x6 <- cbind(sample(1:6, 60, TRUE), sample(1:3, 60, TRUE))
x6[, 2] <- ifelse(runif(60) < .7, (x6[, 1] - 1) %% 3 + 1, x6[, 2])
ok(.Call("RUVivudazodiz_seeded", x6, c(6, 3), 2L, c(0, 0), 0L, 3L, 5L, PACKAGE = "Zelkora"))
if (is.loaded("zelkora_fit", PACKAGE = "Zelkora")) {
  ok(.Call("zelkora_fit", x, m, 2L, c(0, 0, 1, 1), 3L, 11L, 1e-6, 50L, NULL, FALSE, PACKAGE = "Zelkora"))
  # Missing answers (code 0 and NA), fitted by the likelihood of the observed ones.
  xm <- x
  xm[sample(length(xm), 40)] <- 0
  xm[3, ] <- NA
  ok(.Call("zelkora_fit", xm, m, 2L, c(0, 0, 1, 1), 3L, 11L, 1e-6, 50L, NULL, TRUE, PACKAGE = "Zelkora"))
  # Rows with counts (a pattern table with a repeated row).
  ok(.Call("zelkora_fit", x[1:20, ], m, 2L, c(0, 0, 1, 1), 2L, 11L, 1e-6, 20L, as.double(c(1:19, 3)),
           FALSE, PACKAGE = "Zelkora"))
  # Wide rows whose class densities lie below the range of doubles.
  xw <- matrix(rep(c(1, 2), each = 6), 12, 1200)
  flip <- matrix(runif(12 * 1200) < 0.2, 12, 1200)
  xw[flip] <- 3 - xw[flip]
  rw <- .Call("zelkora_fit", xw, rep(2, 1200), 2L, as.double(0:1199), 0L, 3L, 1e-6, 20L, NULL,
              FALSE, PACKAGE = "Zelkora")
  stopifnot(is.finite(rw$bic), length(rw$scaled_rows) > 0)
}
if (exists("zelkora", envir = asNamespace("Zelkora"), inherits = FALSE)) {
  df <- as.data.frame(lapply(as.data.frame(x), factor))
  r <- Zelkora::zelkora(df, nbcluster = 2, nb_restart = 0, nb_iter_stop = 2, seed = 3)
  stopifnot(is.finite(r$bic))
  r <- Zelkora::zelkora(df[1:20, ], nbcluster = 2, nb_restart = 0, nb_iter_stop = 2, seed = 3,
                        weights = c(0, 1:19))
  stopifnot(is.finite(r$bic))
}
# Rejected arguments: each call must end in an R error, freeing its memory.
bad <- list(
  list(x, m[-1], 2L, 0:3, 0L, 2L, 1L),           # modalities too short
  list(x, m, 2L, c(0, 0, -1, 1), 0L, 2L, 1L),    # negative label
  list(x, m, 0L, 0:3, 0L, 2L, 1L),               # K of 0
  list(x, m, 1e9, 0:3, 0L, 2L, 1L),              # K of 10^9
  list(replace(x, 5, 7), m, 2L, 0:3, 0L, 2L, 1L),# code above its modalities
  list(x, m, 2L, 0:3, "a", 2L, 1L),              # string as nb_restart
  list(as.data.frame(x), m, 2L, 0:3, 0L, 2L, 1L) # data frame
)
for (a in bad) {
  e <- tryCatch(do.call(.Call, c(list("RUVivudazodiz_seeded"), a, list(PACKAGE = "Zelkora"))),
                error = function(e) e)
  stopifnot(inherits(e, "error"))
}
# A degenerate start (class 2 starts with proportion 0) and a fit of one
# individual: the paths where probabilities and weights are exactly 0.
.Call("RUVivudazodiz_seeded", matrix(c(1, 2, 1, 2, 1, 1, 2, 1), ncol = 1), 2, 2L, 0, 0L, 1L, 17924L,
      PACKAGE = "Zelkora")
ok(.Call("RUVivudazodiz_seeded", matrix(c(2, 1, 3), 1), c(3, 2, 3), 1L, c(0, 0, 0), 0L, 2L, 1L, PACKAGE = "Zelkora"))
# A search stopped by a time limit (as by a user interrupt) must leave
# through an R error and free the search.
setTimeLimit(elapsed = 3)
e <- tryCatch(.Call("RUVivudazodiz_seeded", x, m, 2L, c(0, 0, 1, 1), 0L, 1e9, 1L, PACKAGE = "Zelkora"),
              error = function(e) e)
setTimeLimit(elapsed = Inf)
stopifnot(inherits(e, "error"))
cat("stopped search:", conditionMessage(e), "\n")
cat("valgrind fit script: done\n")
EOF

echo "valgrind: running $script under memcheck"
t0=$(date +%s)
# Valgrind runs one thread at a time. The core computes on threads of its
# own while R's thread waits and polls for an interrupt or a time limit;
# without fair scheduling a computing thread can keep the lock for so long
# that the polling thread never runs and the stopped search never stops.
R -d "valgrind --tool=memcheck --fair-sched=yes --leak-check=full --show-leak-kinds=definite,possible --errors-for-leak-kinds=definite --num-callers=40 --track-origins=yes --fullpath-after= --error-exitcode=42 --log-file=$log" \
  --vanilla --no-echo -f "$script" > "$out/fit.out" 2>&1
status=$?
t1=$(date +%s)
cat "$out/fit.out"
echo "valgrind: R ended with status $status after $((t1 - t0)) s; log in $log"

if ! grep -q "valgrind fit script: done" "$out/fit.out"; then
  echo "valgrind: FAILED (the script did not run to its end)"
  exit 1
fi

# Split the log into its records (one per error or leak, separated by a line
# holding only the process id) and keep those that are findings.
findings=$(awk '
  function ours(rec) {
    return rec ~ /Zelkora\.so|\/src\/(RUVivudazodiz|datafile|model|param_block|parameters|MCMCAlgo|rng)\.(cpp|h)|\/Rcpp\/include\/|\/RcppEigen\/include\//
  }
  function flush() {
    if (rec == "") return
    if (rec ~ /Invalid (read|write|free)|Mismatched free|Source and destination overlap|Argument .* of function .* has a fishy/) {
      print rec; n++
    } else if (rec ~ /uninitialised/ && ours(rec)) {
      print rec; n++
    } else if (rec ~ /are definitely lost in loss record/ && ours(rec)) {
      print rec; n++
    }
    rec = ""
  }
  /^==[0-9]+== *$/ { flush(); next }
  { sub(/^==[0-9]+== /, ""); rec = rec $0 "\n" }
  END { flush() }
' "$log")

grep -E "ERROR SUMMARY|definitely lost:|indirectly lost:|possibly lost:" "$log" | sed 's/^==[0-9]*== /valgrind:   /'
if [ -n "$findings" ]; then
  echo "valgrind: findings in our code:"
  echo "$findings" | head -n 200
  echo "valgrind: FAILED"
  exit 1
fi
echo "valgrind: no invalid access, no uninitialised value in our code, no definite leak from our library"
