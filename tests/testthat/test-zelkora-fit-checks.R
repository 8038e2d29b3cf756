# Goodness of fit to the pattern table: poLCA's statistics on the latent
# class fit of carcinoma, the definitions recomputed from the fitted
# parameters alone, and fits with blocks and with missing answers.

test_that("G2 and X2 of carcinoma's 3-class latent class fit are poLCA's and their definitions", {
  lc <- suppressMessages(zelkora(carcinoma, 3, sigma_init = 1:7, nb_iter_stop = 0, nb_restart = 5, seed = 1))
  g <- goodness_of_fit(lc)
  # poLCA reports G2 = 15.26 and X2 = 20.50 for this model (df 104).
  expect_equal(round(c(g$G2, g$X2), 2), c(15.26, 20.50))
  expect_identical(c(g$cells, g$df, g$N), c(128, 104, 118))
  # The expected counts from the parameters the user sees, pattern by pattern.
  pats <- g$patterns[lc$variables]
  E <- g$N * rowSums(zk_slow_joint(lc, pats))
  O <- g$patterns$observed
  expect_equal(g$patterns$expected, E, tolerance = 1e-9)
  expect_equal(g$G2, 2 * sum(O * log(O / E)), tolerance = 1e-6)
  expect_equal(g$X2, sum((O - E)^2 / E) + g$N - sum(E), tolerance = 1e-6)
  # Over all 128 cells the expected counts add up to N.
  all_cells <- expand.grid(lapply(carcinoma, levels), stringsAsFactors = FALSE)
  expect_equal(sum(g$N * rowSums(zk_slow_joint(lc, all_cells))), 118, tolerance = 1e-9)
  expect_identical(sum(O), 118)
  # 95% of the cells expect fewer than 5: no p-value.
  expect_true(g$sparse)
  expect_true(is.na(g$p_G2))
  expect_match(paste(capture.output(print(g)), collapse = " "), "G2 = 15.26, X2 = 20.5, df = 104")
})

test_that("a block fit, other K and missing answers get the statistics of their own fit", {
  fit <- suppressMessages(zelkora(gss82, 1:2, nb_iter_stop = 5, nb_restart = 0, seed = 1))
  for (K in 1:2) {
    g <- goodness_of_fit(fit, nbcluster = K)
    f <- fit$fits[[as.character(K)]]
    E <- g$N * rowSums(zk_slow_joint(f, g$patterns[fit$variables]))
    expect_equal(g$patterns$expected, E, tolerance = 1e-9)
    expect_identical(g$df, max(0, 36 - 1 - f$nb_param))
    # The G2 is twice the gap between the saturated and the fitted log-likelihood.
    O <- g$patterns$observed
    expect_equal(g$G2, 2 * (sum(O * log(O / g$N)) - f$loglik), tolerance = 1e-6)
  }
  gaps <- gss82
  gaps$PURPOSE[c(3, 50, 700)] <- NA
  gm <- goodness_of_fit(suppressMessages(zelkora(gaps, 2, nb_iter_stop = 0, nb_restart = 0, seed = 1)))
  expect_true(gm$complete_only)
  expect_identical(gm$N, 1199)
  expect_match(paste(capture.output(print(gm)), collapse = " "), "complete patterns only")
})
