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

test_that("bivariate residuals equal their definition, for a latent class and a block fit", {
  # The implied pair tables by summing the fit's joint over every cell of
  # the full table, the observed ones from the rows.
  direct <- function(fit, data) {
    cells <- expand.grid(lapply(data, levels), stringsAsFactors = FALSE)
    p <- rowSums(zk_slow_joint(fit, cells))
    vars <- names(data)
    out <- matrix(NA_real_, length(vars), length(vars), dimnames = list(vars, vars))
    for (j in seq_along(vars)) for (l in seq_along(vars)) {
      if (j == l) next
      P <- tapply(p, list(factor(cells[[j]], levels(data[[j]])), factor(cells[[l]], levels(data[[l]]))), sum)
      O <- unclass(table(data[[j]], data[[l]]))
      E <- sum(O) * P
      out[j, l] <- sum((O - E)^2 / E) / ((nlevels(data[[j]]) - 1) * (nlevels(data[[l]]) - 1))
    }
    out
  }
  lc <- suppressMessages(zelkora(gss82, 2, sigma_init = 1:4, nb_iter_stop = 0, nb_restart = 3, seed = 1))
  blocks <- suppressMessages(zelkora(gss82, 2, seed = 1))
  expect_true(any(vapply(blocks$blocks, function(bl) any(lengths(lapply(bl, `[[`, "variables")) > 1L), TRUE)))
  for (fit in list(lc, blocks)) {
    b <- bivariate_residuals(fit)
    expect_equal(unclass(b)[, ], direct(fit, gss82), tolerance = 1e-9, ignore_attr = TRUE)
  }
  # The pair the latent class fit leaves dependent, which the block fit
  # puts in one block.
  expect_gt(bivariate_residuals(lc)["UNDERSTA", "COOPERAT"], 10)
  expect_lt(bivariate_residuals(blocks)["UNDERSTA", "COOPERAT"], 3.84)
  png(tempfile(fileext = ".png"))
  on.exit(dev.off())
  expect_s3_class(plot(bivariate_residuals(blocks)), "zelkora_bvr")
})

test_that("the parameters of a pair of two levels are marked as not identified, whatever rho the fit took", {
  # Two binary variables copied on part of the rows, in one block of one
  # class: with the other parameters set to suit it, rho can take many
  # values at the same likelihood.
  set.seed(4)
  a <- sample(1:2, 400, TRUE)
  b <- ifelse(runif(400) < 0.6, a, sample(1:2, 400, TRUE))
  c3 <- sample(1:3, 400, TRUE)
  x <- data.frame(A = factor(a), B = factor(b), C = factor(ifelse(runif(400) < 0.6, c3, sample(1:3, 400, TRUE))),
                  D = factor(c3))
  fits <- lapply(1:4, function(s) suppressMessages(zelkora(x, 1, sigma_init = c(0, 0, 1, 1), nb_iter_stop = 0,
                                                           nb_restart = 0, seed = s, polish_maxit = 5000)))
  rhos <- vapply(fits, function(f) f$blocks[[1]][[1]]$rho, numeric(1))
  ll <- vapply(fits, `[[`, numeric(1), "loglik")
  # The same likelihood, different rho.
  expect_lt(max(ll) - min(ll), 1e-4)
  expect_gt(max(rhos) - min(rhos), 0.01)
  for (f in fits) {
    cf <- coef(f)
    ab <- cf$block %in% 1L
    expect_false(any(cf$identified[ab]))
    # The 3 x 3 pair {C, D} is identified by its count.
    expect_true(all(cf$identified[cf$block %in% 2L]))
    expect_match(paste(capture.output(print(f)), collapse = " "), "\\{A, B\\}  rho not identified")
  }
})
