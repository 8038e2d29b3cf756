# Degenerate data through the entry points: one or two individuals, more
# classes than distinct rows, variables with one or fifty modalities, a
# single variable, identical rows, a class that empties. Every call must end
# in a clear error, or in a result whose numbers are finite and consistent;
# never in a BIC that is silently not a number.
#
# The checks on a result are derived from the data alone:
#  * "likelihood" is the sum over individuals of the log of the row sum of
#    "probapost" at the individual's distinct row (the mixture probability
#    of a row is the sum of its joint probabilities over the classes);
#  * it cannot exceed the log-likelihood of the empirical distribution of
#    the distinct rows, sum_p w_p log(w_p / n), the largest that any
#    distribution over the rows reaches;
#  * BIC = likelihood - 0.5 * p * log(n) for a whole number p >= K - 1 of
#    free parameters (so BIC = likelihood when n = 1);
#  * "probapost" has one row per distinct data row (in order of first
#    appearance) and one column per class, and "partition" gives each
#    individual's distinct row.

rel_seeds <- 1:12

rel_call <- function(x, m, K, s, seed, nb_restart = 0L, nb_iter_stop = 2L) {
  tryCatch(.Call("RUVivudazodiz_seeded", x, m, K, s, nb_restart, nb_iter_stop, seed, PACKAGE = "Zelkora"),
           error = function(e) e)
}

# Distinct rows in order of first appearance, with their counts, and each
# individual's distinct row (1-based), by pasting the rows into keys.
rel_profiles <- function(x) {
  key <- apply(x, 1, paste, collapse = "\r")
  u <- unique(key)
  list(index = match(key, u), counts = as.vector(table(factor(key, levels = u))))
}

# Returns a character vector of the faults found in one result (empty when
# the result is sound).
rel_faults <- function(r, x, K) {
  f <- character(0)
  if (!is.finite(r$bic)) f <- c(f, sprintf("bic is %s", format(r$bic)))
  if (!is.finite(r$likelihood)) f <- c(f, sprintf("likelihood is %s", format(r$likelihood)))
  if (!all(is.finite(r$probapost))) f <- c(f, "probapost holds values that are not finite")
  if (length(f)) return(f)
  n <- nrow(x)
  pr <- rel_profiles(x)
  if (!identical(dim(r$probapost), c(length(pr$counts), as.integer(K)))) f <- c(f, "probapost has wrong dimensions")
  if (!identical(as.integer(r$partition) + 1L, pr$index)) f <- c(f, "partition is not the distinct-row index")
  if (length(f)) return(f)
  if (any(r$probapost < 0) || any(r$probapost > 1 + 1e-12)) f <- c(f, "probapost outside [0, 1]")
  ll <- sum(log(rowSums(r$probapost))[pr$index])
  if (abs(ll - r$likelihood) > 1e-8 * max(1, abs(ll))) {
    f <- c(f, sprintf("likelihood %.10g but the rows of probapost give %.10g", r$likelihood, ll))
  }
  top <- sum(pr$counts * log(pr$counts / n))
  if (r$likelihood > top + 1e-9) f <- c(f, sprintf("likelihood %.10g above the empirical bound %.10g", r$likelihood, top))
  gap <- r$likelihood - r$bic
  if (n == 1) {
    if (abs(gap) > 1e-12) f <- c(f, "bic differs from likelihood with one individual")
  } else {
    p <- 2 * gap / log(n)
    if (abs(p - round(p)) > 1e-6 || round(p) < K - 1) f <- c(f, sprintf("penalty of %.6g parameters", p))
  }
  pi <- r$parameters$proportions
  if (!all(is.finite(pi)) || any(pi < 0) || abs(sum(pi) - 1) > 1e-9) f <- c(f, "proportions are not a distribution")
  f
}

# One degenerate case: data, modalities, K, initial labels, and what must
# happen: "fit" (a sound result for every seed) or the pattern of the error.
rel_case <- function(name, x, m, K, s, expect = "fit", loglik = NULL) {
  list(name = name, x = x, m = m, K = K, s = s, expect = expect, loglik = loglik)
}

rel_rows4 <- rbind(c(1, 1), c(1, 2), c(2, 1), c(2, 2))[rep(1:4, 3), ]  # 4 distinct rows, 12 individuals
set.seed(11)
rel_x50 <- cbind(sample(50, 80, TRUE), sample(3, 80, TRUE), sample(3, 80, TRUE))
rel_d1 <- matrix(c(1, 2, 1, 3, 1, 1, 2, 1, 3, 1), ncol = 1)  # counts 6, 2, 2
rel_same <- matrix(c(2, 1, 3), 10, 3, byrow = TRUE)          # 10 identical rows
rel_single <- cbind(c(1, 2, 3, 1, 2, 3, 1, 1), 1, c(1, 2, 2, 1, 2, 1, 1, 2))

rel_cases <- list(
  rel_case("n = 1, K = 1, own blocks", matrix(c(2, 1, 3), 1), c(3, 2, 3), 1, 0:2, loglik = 0),
  rel_case("n = 1, K = 1, one block", matrix(c(2, 1, 3), 1), c(3, 2, 3), 1, c(0, 0, 0), loglik = 0),
  rel_case("n = 1, K = 2", matrix(c(2, 1, 3), 1), c(3, 2, 3), 2, 0:2, expect = "nbcluster.*only 1 row"),
  rel_case("n = 2 distinct, K = 1", rbind(c(1, 2), c(2, 1)), c(2, 2), 1, c(0, 0)),
  rel_case("n = 2 distinct, K = 2", rbind(c(1, 2), c(2, 1)), c(2, 2), 2, c(0, 1)),
  rel_case("n = 2 identical, K = 2", rbind(c(1, 2), c(1, 2)), c(2, 2), 2, c(0, 0), loglik = 0),
  rel_case("n = 2, K = 3", rbind(c(1, 2), c(2, 1)), c(2, 2), 3, c(0, 0), expect = "nbcluster.*only 2 rows"),
  # The first variable of the block {1, 3} has fewer modalities than the
  # second one, so no map of its modalities onto the second's exists.
  rel_case("n = 2, K = 2, block whose first variable has fewer modalities",
           rbind(c(3, 3, 3), c(2, 4, 4)), c(3, 5, 4), 2, c(0, 1, 0)),
  rel_case("K = number of distinct rows (4)", rel_rows4, c(2, 2), 4, c(0, 1)),
  rel_case("K = number of distinct rows (4), one block", rel_rows4, c(2, 2), 4, c(0, 0)),
  rel_case("K = 6 > 4 distinct rows", rel_rows4, c(2, 2), 6, c(0, 0)),
  rel_case("K = n = 12", rel_rows4, c(2, 2), 12, c(0, 1)),
  rel_case("K = 13 > n", rel_rows4, c(2, 2), 13, c(0, 1), expect = "nbcluster.*only 12 rows"),
  rel_case("a variable with one modality, alone", rel_single, c(3, 1, 2), 2, 0:2),
  rel_case("a variable with one modality, inside a block", rel_single, c(3, 1, 2), 2, c(0, 0, 0)),
  rel_case("a variable with one modality, first of a block", rel_single[, c(2, 1)], c(1, 3), 2, c(0, 0)),
  rel_case("a variable with 50 modalities, alone", rel_x50, c(50, 3, 3), 2, 0:2),
  rel_case("a variable with 50 modalities, first of a block", rel_x50, c(50, 3, 3), 2, c(0, 0, 1)),
  rel_case("a variable with 50 modalities, last of a block", rel_x50[, 3:1], c(3, 3, 50), 2, c(0, 0, 0)),
  rel_case("50 modalities declared, 3 used", rel_x50[, c(2, 3)], c(50, 3), 2, c(0, 0)),
  rel_case("d = 1, K = 1", rel_d1, 3, 1, 0, loglik = sum(c(6, 2, 2) * log(c(6, 2, 2) / 10))),
  rel_case("d = 1, K = 3", rel_d1, 3, 3, 0, loglik = sum(c(6, 2, 2) * log(c(6, 2, 2) / 10))),
  rel_case("d = 1, one modality", matrix(1, 5, 1), 1, 2, 0, loglik = 0),
  rel_case("all rows identical, own blocks", rel_same, c(3, 3, 3), 2, 0:2, loglik = 0),
  rel_case("all rows identical, one block", rel_same, c(3, 3, 3), 3, c(0, 0, 0), loglik = 0),
  rel_case("all rows identical, K = n", rel_same, c(3, 3, 3), 10, c(0, 0, 1), loglik = 0),
  rel_case("one rare row, K = 3", rbind(matrix(1, 30, 3), c(2, 2, 2)), c(2, 2, 2), 3, c(0, 0, 0))
)

test_that("degenerate data give a clear error or a finite, consistent fit, whatever the seed", {
  for (cs in rel_cases) {
    for (seed in rel_seeds) {
      r <- rel_call(cs$x, cs$m, cs$K, cs$s, seed)
      what <- sprintf("%s (seed %d)", cs$name, seed)
      if (cs$expect == "fit") {
        if (inherits(r, "error")) {
          fail(sprintf("%s: error %s", what, conditionMessage(r)))
          next
        }
        expect_identical(rel_faults(r, cs$x, cs$K), character(0), label = what)
        # The best fit attainable is reached: one individual or identical
        # rows get probability 1, and with a single variable every mixture
        # fitted by one M-step reproduces the empirical frequencies.
        if (!is.null(cs$loglik) && is.finite(r$likelihood)) {
          expect_equal(r$likelihood, cs$loglik, tolerance = 1e-8, label = paste(what, "likelihood"))
        }
      } else {
        expect_s3_class(r, "error")
        if (inherits(r, "error")) expect_match(conditionMessage(r), cs$expect, label = what)
      }
    }
  }
})

test_that("a single variable's mixture counts K - 1 + K (m - 1) parameters", {
  # The only structure of one variable is one block of it: BIC follows by
  # hand from the empirical log-likelihood and that count.
  top <- sum(c(6, 2, 2) * log(c(6, 2, 2) / 10))
  for (K in 1:3) {
    for (seed in rel_seeds[1:4]) {
      r <- rel_call(rel_d1, 3, K, 0, seed)
      expect_equal(r$bic, top - 0.5 * (K - 1 + K * 2) * log(10), tolerance = 1e-8,
                   label = sprintf("K = %d, seed %d", K, seed))
    }
  }
})

# Two ways for a fit to give a row probability 0 in every class, found from
# the generator's documented sequence (state += 0x9E3779B97F4A7C15, then the
# mixing steps, top 15 bits) and the documented order of the random start
# (per class and label the block's draws, then the K proportions):
#  * one variable with two modalities and K = 2 draws 2 + 2 values for the
#    blocks, then 2 for the proportions; after srand(s) for these s the 6th
#    draw is exactly 0, so class 2 starts with proportion 0 and no weight:
#    it is empty from the first E-step on;
#  * ten identical rows (2, 1, 3)... with three variables of three
#    modalities each alone in its block: after srand(16) the 8th draw is 0,
#    so the third variable's starting probability of code 2, the only code
#    observed, is 0 in the only class.
test_that("a class that empties during EM does not give a BIC that is not a number", {
  x <- matrix(c(1, 2, 1, 2, 1, 1, 2, 1), ncol = 1)
  for (seed in c(17924, 54502, 92816, 107406)) {
    r <- rel_call(x, 2, 2L, 0, seed, nb_iter_stop = 1L)
    if (inherits(r, "error")) {
      expect_match(conditionMessage(r), "[a-z]", label = paste("seed", seed))
    } else {
      expect_identical(rel_faults(r, x, 2), character(0), label = paste("empty class, seed", seed))
    }
  }
})

test_that("a start that gives the only row probability 0 does not give a BIC that is not a number", {
  x <- matrix(2, 10, 3)
  r <- rel_call(x, c(3, 3, 3), 1L, 0:2, 16L)
  if (inherits(r, "error")) {
    expect_match(conditionMessage(r), "[a-z]")
  } else {
    expect_identical(rel_faults(r, x, 1), character(0), label = "zero starting probability, seed 16")
  }
})

test_that("a run whose BIC is not a number never hides a finite one among the restarts", {
  # The first run of these seeds starts with an empty class (above); the
  # restarts continue the random sequence and start normally.
  x <- matrix(c(1, 2, 1, 2, 1, 1, 2, 1), ncol = 1)
  for (seed in c(17924, 54502)) {
    r <- rel_call(x, 2, 2L, 0, seed, nb_restart = 3L, nb_iter_stop = 1L)
    expect_identical(rel_faults(r, x, 2), character(0), label = paste("restarts, seed", seed))
  }
})

test_that("zelkora() on degenerate data gives a clear error or finite numbers", {
  as_frame <- function(x) as.data.frame(lapply(seq_len(ncol(x)), function(j) factor(x[, j])),
                                        col.names = paste0("V", seq_len(ncol(x))))
  user_cases <- list(
    list("n = 1", matrix(c(2, 1, 3), 1), 1, "fit"),
    list("n = 1, K = 2", matrix(c(2, 1, 3), 1), 2, "row"),
    list("n = 2", rbind(c(1, 2), c(2, 1)), 2, "fit"),
    list("K = distinct rows", rel_rows4, 4, "fit"),
    list("K > distinct rows", rel_rows4, 6, "fit"),
    list("one level", rel_single, 2, "fit"),
    list("50 levels", rel_x50, 2, "fit"),
    list("d = 1", rel_d1, 3, "fit"),
    list("identical rows", rel_same, 3, "fit"),
    list("rare row", rbind(matrix(1, 30, 3), c(2, 2, 2)), 3, "fit"))
  for (uc in user_cases) {
    for (seed in 1:3) {
      what <- sprintf("zelkora: %s (seed %d)", uc[[1]], seed)
      r <- tryCatch(suppressMessages(suppressWarnings(
        zelkora(as_frame(uc[[2]]), nbcluster = uc[[3]], nb_restart = 0, nb_iter_stop = 2, seed = seed))),
        error = function(e) e)
      if (uc[[4]] == "fit") {
        if (inherits(r, "error")) {
          fail(sprintf("%s: error %s", what, conditionMessage(r)))
          next
        }
        expect_true(is.finite(r$bic) && is.finite(r$loglik), label = paste(what, "bic and loglik finite"))
        expect_true(all(is.finite(r$posterior)), label = paste(what, "posterior finite"))
        expect_true(r$loglik <= 1e-9, label = paste(what, "loglik at most 0"))
      } else {
        expect_s3_class(r, "error")
        if (inherits(r, "error")) expect_match(conditionMessage(r), uc[[4]], label = what)
      }
    }
  }
})
