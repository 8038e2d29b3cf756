# Frequency weights and pattern tables: a fit on patterns with counts is the
# fit on the rows they stand for; tables are read as their cells; bad
# weights are refused by name; the memory a fit plans for is bounded.

data(gss82, package = "Zelkora")
# The distinct rows of gss82 in order of first appearance, with their counts,
# and the same rows expanded back in a shuffled order of the individuals.
gss_key <- do.call(paste, gss82)
gss_first <- !duplicated(gss_key)
gss_patterns <- gss82[gss_first, ]
rownames(gss_patterns) <- NULL
gss_counts <- as.vector(table(factor(gss_key, levels = gss_key[gss_first])))

fit_fields <- c("nbcluster", "loglik", "bic", "nb_param", "sigma", "proportions", "blocks", "model")

test_that("a fit on patterns with counts is the fit on the rows they stand for", {
  expanded <- gss_patterns[rep(seq_len(nrow(gss_patterns)), gss_counts), ]
  args <- list(nbcluster = 1:3, nb_restart = 1, nb_iter_stop = 10, seed = 4)
  wfit <- suppressMessages(do.call(zelkora, c(list(gss_patterns, weights = gss_counts), args)))
  efit <- suppressMessages(do.call(zelkora, c(list(expanded), args)))
  # Same profiles, counts and seeds: the same fit to the last bit.
  expect_identical(wfit$criteria, efit$criteria)
  expect_identical(wfit[fit_fields], efit[fit_fields])
  expect_identical(nobs(wfit), 1202L)
  expect_identical(attr(logLik(wfit), "nobs"), 1202L)
  expect_equal(wfit$bic, wfit$loglik - wfit$nb_param / 2 * log(1202), tolerance = 1e-12)
  expect_identical(wfit$weights, as.double(gss_counts))
  # Posterior and class per row of the pattern table.
  expect_identical(dim(wfit$posterior), c(nrow(gss_patterns), wfit$nbcluster))
  at <- match(do.call(paste, gss_patterns), do.call(paste, expanded))
  expect_identical(unname(wfit$posterior), unname(efit$posterior[at, , drop = FALSE]))
  expect_identical(unname(wfit$classification), unname(efit$classification[at]))
  # The methods work on the weighted fit.
  expect_equal(predict(wfit, gss_patterns, type = "posterior"), wfit$posterior, tolerance = 1e-10,
               ignore_attr = TRUE)
  expect_identical(summary(wfit)$n, 1202L)
  expect_identical(nrow(simulate(wfit, seed = 1)), 1202L)
})

test_that("rows of weight 0 do not enter the fit but get their posterior", {
  w <- gss_counts
  w[c(2, 9)] <- 0
  args <- list(nbcluster = 2, nb_restart = 0, nb_iter_stop = 5, seed = 9, polish_maxit = 5000)
  zero <- suppressMessages(do.call(zelkora, c(list(gss_patterns, weights = w), args)))
  dropped <- suppressMessages(do.call(zelkora, c(list(gss_patterns[-c(2, 9), ], weights = w[-c(2, 9)]), args)))
  expect_identical(zero[fit_fields], dropped[fit_fields])
  expect_identical(zero$n, sum(gss_counts[-c(2, 9)]))
  expect_identical(unname(zero$posterior[-c(2, 9), ]), unname(dropped$posterior))
  expect_equal(zero$posterior[c(2, 9), ], predict(zero, gss_patterns[c(2, 9), ], type = "posterior"),
               tolerance = 1e-12, ignore_attr = TRUE)
})

test_that("a contingency table is read as its cells with their counts", {
  tab <- xtabs(~ PURPOSE + ACCURACY + UNDERSTA + COOPERAT, data = gss82)
  cells <- as.data.frame(tab, responseName = "n_cell")
  cells <- cells[cells$n_cell > 0, ]
  args <- list(nbcluster = 1:2, nb_restart = 0, nb_iter_stop = 5, seed = 2)
  tfit <- suppressMessages(do.call(zelkora, c(list(tab), args)))
  cfit <- suppressMessages(do.call(zelkora, c(list(cells[names(dimnames(tab))], weights = cells$n_cell), args)))
  expect_identical(tfit[fit_fields], cfit[fit_fields])
  expect_identical(tfit$n, 1202L)
  expect_identical(tfit$variables, names(dimnames(tab)))
  expect_identical(tfit$levels, dimnames(tab)[names(dimnames(tab))])
  expect_identical(nrow(tfit$posterior), sum(tab > 0))
  # The latent class fit of the table is the one of the individual rows.
  lc <- function(x) suppressMessages(zelkora(x, 2, nb_restart = 2, nb_iter_stop = 0, seed = 3))$bic
  expect_equal(lc(tab), lc(gss82), tolerance = 1e-6)

  # A two-way table made by table() is two variables, not a matrix of codes.
  two <- table(gss82$PURPOSE, gss82$COOPERAT)
  f2 <- suppressMessages(zelkora(two, 1, nb_restart = 0, nb_iter_stop = 0, seed = 1))
  expect_identical(f2$variables, c("V1", "V2"))
  expect_identical(f2$n, 1202L)
  expect_identical(unname(lengths(f2$levels)), c(3L, 3L))
})

test_that("bad weights are refused with messages that name weights", {
  n <- nrow(gss_patterns)
  bad <- list(
    list(replace(gss_counts, 3, -1), "^weights must be non-negative whole numbers.*row 3 holds -1, negative$"),
    list(replace(gss_counts, 5, NA), "^weights .*row 5 holds NA, missing$"),
    list(gss_counts + 0.5, "^weights .*row 1 holds 419.5, not a whole number \\(32 more rows"),
    list(replace(gss_counts, 1, Inf), "^weights .*row 1 holds Inf, not finite$"),
    list(gss_counts[-1], "^weights has length 32 but data has 33 rows"),
    list(rep(0, n), "^weights: every count is 0"),
    list(as.character(gss_counts), "^weights must be a numeric vector of counts"),
    list(matrix(gss_counts, n, 2), "^weights must be a numeric vector of counts"),
    list(rep(TRUE, n), "^weights must be a numeric vector of counts"))
  for (b in bad) {
    expect_error(zelkora(gss_patterns, 2, weights = b[[1]]), b[[2]], info = b[[2]])
  }
  expect_error(zelkora(table(gss82$PURPOSE, gss82$COOPERAT), 2, weights = 1:9),
               "^weights: a table holds its own counts")
  # A cell whose count is NA would lose its individuals: refused, naming
  # the cell, as an NA weight is.
  tab <- xtabs(~ ., gss82)
  tab[1] <- NA
  tab[5] <- NA
  expect_error(zelkora(tab, 1, nb_iter_stop = 0),
               "^data: the table's cell PURPOSE = Good, ACCURACY = Mostly true, UNDERSTA = Good, COOPERAT = Interested holds NA, not a count \\(and 1 more cells\\); an empty cell holds 0$",
               class = "zelkora_error_argument")
  expect_error(zelkora(gss_patterns, 5000, weights = gss_counts),
               "^nbcluster: 5000 classes asked but data has only 1202 individuals$")
})

test_that("the memory a fit plans for decides refusals, with the estimate, the limit and the option", {
  data(carcinoma, package = "Zelkora")
  # Few distinct rows and many individuals: 50 classes of ten million
  # individuals over the 20 patterns of carcinoma fit.
  key <- do.call(paste, carcinoma)
  pat <- carcinoma[!duplicated(key), ]
  counts <- as.vector(table(factor(key, levels = key[!duplicated(key)]))) * 84746
  big <- zelkora(pat, 50, weights = counts, nb_restart = 0, nb_iter_stop = 2, seed = 1, polish = FALSE)
  expect_identical(big$n, sum(as.integer(counts)))
  expect_identical(big$nbcluster, 50L)

  est <- Zelkora:::check_memory(1e4, 20, 4, 0:19)
  expect_true(est[["estimate"]] > 8 * 1e4 * 4 * 20 && est[["estimate"]] < est[["limit"]])
  old <- options(Zelkora.memory_limit = 1e4)
  on.exit(options(old))
  expect_error(zelkora(carcinoma, 2),
               "^problem too large: the search would need about [0-9.]+ MiB of memory \\(20 distinct rows, 7 variables, nbcluster 2, 7 block labels\\), more than the limit of 0.00954 MiB \\(set by options\\(Zelkora.memory_limit\\)\\)",
               class = "zelkora_error_memory")
  # The refusal of the fit itself (past the estimate of one run, the runs
  # at once) has the class too.
  codes <- vapply(carcinoma, as.integer, integer(nrow(carcinoma)))
  task <- list(nbcluster = 2L, sigma = as.double(0:6), nb_iter_stop = 0L, seed = 1L)
  expect_error(Zelkora:::local_runs(list(task), codes, rep(2, 7), 1e-6, 10L, 1L),
               "^problem too large", class = "zelkora_error_memory")
  options(Zelkora.memory_limit = "lots")
  expect_error(zelkora(carcinoma, 2), "^option Zelkora.memory_limit must be one number of bytes$")
  options(Zelkora.memory_limit = NA)
  expect_error(zelkora(carcinoma, 2), "^option Zelkora.memory_limit must be a positive number of bytes, not NA$")
  # A million distinct rows of 100 variables in 10 classes is refused at once.
  options(Zelkora.memory_limit = NULL)
  expect_error(Zelkora:::check_memory(1e6, 100, 10, 0:99), "^problem too large: the search would need about [0-9.]+ GiB")
})
