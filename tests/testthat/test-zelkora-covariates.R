# Covariates of class membership: the latent class regression against a
# peer's figures, the formula interface, the compression on (answers,
# covariates), the priors in predict(), fitted() and simulate(), the
# standard errors and the search with covariates.

# 1500 rows, 2 classes, logit of class 2 = -0.5 + 1.2 x, six binary items
# of probabilities 0.8 ... / 0.25 ... of level 1.
lcr_data <- function(n = 1500, seed = 1) {
  with_rng_seed(seed, {
    x <- stats::rnorm(n)
    cls <- 1 + (stats::runif(n) < stats::plogis(-0.5 + 1.2 * x))
    p <- rbind(c(0.8, 0.85, 0.75, 0.8, 0.7, 0.9), c(0.25, 0.2, 0.3, 0.15, 0.35, 0.2))
    items <- sapply(1:6, function(j) ifelse(stats::runif(n) < p[cls, j], 1L, 2L))
  })
  df <- as.data.frame(lapply(seq_len(6), function(j) factor(items[, j])))
  names(df) <- paste0("Y", 1:6)
  df$x <- x
  df
}

lcr_fit <- function(df, ...)
  zelkora(cbind(Y1, Y2, Y3, Y4, Y5, Y6) ~ x, data = df, nbcluster = 2, sigma_init = 1:6, nb_iter_stop = 0,
          seed = 1, polish_tol = 1e-10, polish_maxit = 5000, progress = FALSE, ...)

strip_call <- function(f) {
  f$call <- NULL
  f
}

test_that("the latent class regression reaches a peer's fit, coefficients and standard errors", {
  fit <- lcr_fit(lcr_data(), threads = 2)
  # poLCA 1.6 on lcr_data(): poLCA(cbind(Y1, ..., Y6) ~ x, df with the items
  # as codes 1/2, nclass = 2, nrep = 10, maxiter = 5000, tol = 1e-12); its
  # class 2 is our class 1 (the larger), so our class 2 has its
  # coefficients negated: llik, -coeff, coeff.se.
  expect_lt(abs(fit$loglik - -5276.03766465), 1e-3)
  cf <- coef(fit)
  m <- cf[cf$kind == "membership", ]
  expect_identical(m$term, c("(Intercept)", "x"))
  expect_identical(m$class, c(2L, 2L))
  expect_lt(max(abs(m$value - c(-0.4816364455, 1.1759637707))), 1e-2)
  expect_true(all(abs(m$se / c(0.07531332832, 0.08312874732) - 1) < 0.1))
  # K - 1 coefficients per column of the design, 12 item probabilities.
  expect_identical(fit$nb_param, 14L)
  # The other rows carry no standard error of this computation, and say so;
  # vcov() and confint() refuse rather than ignore the covariates.
  expect_true(all(is.na(cf$se[cf$kind != "membership"])))
  expect_true(all(cf$se_note[!cf$kind %in% c("membership", "delta")] == "not computed with covariates"))
  expect_error(vcov(fit), "not computed for fits with covariates", class = "zelkora_error_argument")
  expect_error(confint(fit), "not computed for fits with covariates", class = "zelkora_error_argument")
  # tidy() gives the terms, their standard errors and intervals on their
  # own scale.
  td <- tidy(fit, conf.int = TRUE)
  tm <- td[td$term == "membership", ]
  expect_identical(tm$variable, c("(Intercept)", "x"))
  expect_equal(tm$conf.high - tm$conf.low, 2 * stats::qnorm(0.975) * m$se)
})

test_that("~ 1 is the fit without covariates and every way of giving the formula is the same fit", {
  data(carcinoma, package = "Zelkora", envir = environment())
  plain <- zelkora(carcinoma, nbcluster = 1:2, nb_iter_stop = 3, seed = 4, threads = 2, progress = FALSE)
  df <- carcinoma
  df$x <- with_rng_seed(2, stats::rnorm(nrow(df)))
  intercepts <- list(zelkora(carcinoma, nbcluster = 1:2, nb_iter_stop = 3, seed = 4, threads = 2, progress = FALSE,
                             covariates = ~ 1),
                     zelkora(cbind(A, B, C, D, E, F, G) ~ 1, data = df, nbcluster = 1:2, nb_iter_stop = 3, seed = 4,
                             threads = 2, progress = FALSE))
  for (f in intercepts) expect_identical(strip_call(f), strip_call(plain))
  ways <- list(zelkora(cbind(A, B, C, D, E, F, G) ~ x, data = df, nbcluster = 1:2, nb_iter_stop = 3, seed = 4,
                       threads = 2, progress = FALSE),
               zelkora(cbind(A, B, C, D, E, F, G) ~ x, df, 1:2, nb_iter_stop = 3, seed = 4, threads = 1,
                       progress = FALSE),
               zelkora(df, nbcluster = 1:2, nb_iter_stop = 3, seed = 4, threads = 2, progress = FALSE,
                       covariates = ~ x))
  for (f in ways[-1]) expect_identical(strip_call(f), strip_call(ways[[1]]))
  expect_false(is.null(ways[[1]]$model$membership))
  expect_identical(ways[[1]]$variables, names(carcinoma))
})

test_that("rows are merged on answers and covariates, weights give the expanded fit, and missing covariates drop rows", {
  df <- lcr_data(300, seed = 3)
  df$g <- factor(rep(c("a", "b", "c"), 100))
  df$x <- NULL
  fit <- zelkora(df, covariates = ~ g, nbcluster = 2, sigma_init = 1:6, nb_iter_stop = 0, seed = 1,
                 progress = FALSE)
  keys <- unique(do.call(paste, df))
  expect_identical(nrow(fit$covariates$profiles), length(keys))
  # The checks of the fit see the answers' table, whatever the covariates.
  expect_identical(nrow(fit$patterns$codes), nrow(unique(df[1:6])))
  # A pattern table with counts is its rows expanded.
  tab <- stats::aggregate(list(n = rep(1, nrow(df))), df, length)
  wfit <- zelkora(tab[names(df)], covariates = ~ g, weights = tab$n, nbcluster = 2, sigma_init = 1:6,
                  nb_iter_stop = 0, seed = 1, progress = FALSE)
  expect_equal(wfit$loglik, fit$loglik, tolerance = 1e-8)
  expect_equal(coef(wfit)$value, coef(fit)$value, tolerance = 1e-6)
  # Missing covariates: the rows are dropped, with a message counting them.
  gaps <- df
  gaps$g[c(5, 17, 40)] <- NA
  expect_message(gfit <- zelkora(gaps, covariates = ~ g, nbcluster = 2, sigma_init = 1:6, nb_iter_stop = 0,
                                 seed = 1, progress = FALSE),
                 "^3 rows with a missing covariate dropped", class = "zelkora_message_covariates")
  kept <- zelkora(df[-c(5, 17, 40), ], covariates = ~ g, nbcluster = 2, sigma_init = 1:6, nb_iter_stop = 0,
                  seed = 1, progress = FALSE)
  expect_identical(gfit$loglik, kept$loglik)
  expect_identical(gfit$n, 297L)
})

test_that("predict(), fitted() and simulate() read the priors of the covariates", {
  df <- lcr_data(600, seed = 5)
  fit <- lcr_fit(df, threads = 2)
  B <- fit$model$membership$coefficients
  # The priors of class 2 are the logistic function of the coefficients.
  prior <- fitted(fit, type = "prior")
  expect_equal(prior[, 2], stats::plogis(B[1, 2] + B[2, 2] * df$x), tolerance = 1e-12)
  expect_equal(unname(colMeans(prior)), unname(fit$proportions), tolerance = 1e-5)
  # On the fitted rows, predict() is the posterior of the fit; it is Bayes'
  # rule with the row's prior.
  expect_equal(predict(fit, df, type = "posterior"), unclass(fitted(fit)), tolerance = 1e-10)
  joint <- zk_slow_joint(fit, df[1:6])
  byhand <- joint / fit$proportions[col(joint)] * prior
  expect_equal(unname(fitted(fit)), unname(byhand / rowSums(byhand)), tolerance = 1e-10)
  # Only the covariate changes: the posterior moves towards class 2 as x
  # rises (its coefficient is positive).
  # (answers that the two classes share, so that the prior matters)
  row <- df[rep(1, 3), ]
  row[1:6] <- lapply(seq_len(6), function(j) factor(rep(if (j <= 3) "1" else "2", 3), levels = levels(df[[j]])))
  row$x <- c(-2, 0, 2)
  post <- predict(fit, row, type = "posterior")
  expect_gt(B[2, 2], 0)
  expect_true(all(diff(post[, 2]) > 0.05))
  expect_error(predict(fit, df[1:6]), "^newdata lacks the covariate 'x'$", class = "zelkora_error_argument")
  row$x[2] <- NA
  expect_warning(gap <- predict(fit, row, type = "posterior"), "^1 row of newdata has a missing covariate")
  expect_true(all(is.na(gap[2, ])))
  expect_identical(gap[-2, ], post[-2, ])
  # simulate(): one individual per row, its class drawn from its prior.
  far <- data.frame(x = rep(c(-6, 6), each = 200))
  sim <- simulate(fit, newdata = far, seed = 1)
  expect_identical(nrow(sim), 400L)
  expect_true(mean(attr(sim, "cluster")[1:200] == 1) > 0.95)
  expect_true(mean(attr(sim, "cluster")[201:400] == 2) > 0.95)
  expect_identical(nrow(simulate(fit, seed = 1)), 600L)
  expect_error(simulate(fit, nsim = 10), "^nsim: the fit has covariates", class = "zelkora_error_argument")
  data(carcinoma, package = "Zelkora", envir = environment())
  plain <- zelkora(carcinoma, nbcluster = 2, nb_iter_stop = 0, seed = 1, progress = FALSE)
  expect_error(simulate(plain, newdata = far), "^newdata: the fit has no covariates",
               class = "zelkora_error_argument")
  expect_equal(fitted(plain, type = "prior")[7, ], plain$proportions)
})

test_that("covariates given wrongly are refused, naming the argument", {
  df <- lcr_data(50, seed = 2)
  base <- function(...) zelkora(..., nbcluster = 2, nb_iter_stop = 0, nb_restart = 0, seed = 1, progress = FALSE)
  cases <- list(
    list(quote(base(df, covariates = "x")), "^covariates: a formula is needed"),
    list(quote(base(as.matrix(df[1:6]), covariates = ~ x)), "^covariates: the items and the covariates must be columns"),
    list(quote(base(df, covariates = ~ z)), "^covariates: data has no column 'z'$"),
    list(quote(base(df, covariates = ~ x - 1)), "^covariates: every class's prior has an intercept"),
    list(quote(base(cbind(Y1, W) ~ x, data = df)), "^covariates: the items 'W' are not columns of data$"),
    list(quote(base(Y1 ~ x, data = df, covariates = ~ x)), "^covariates: a formula given both"),
    list(quote(base(df[1:6], covariates = ~ Y1 + Y2 + Y3 + Y4 + Y5 + Y6)), "^covariates: no column of data is left"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], class = "zelkora_error_argument", info = deparse(cs[[1]]))
})

test_that("with a covariate the search selects the blocks of a dependent pair, the same on any number of threads", {
  # Two classes; in class 1 the first two variables follow one another
  # (rho 0.7), class 2 more likely as x rises.
  classes <- list(
    list(list(vars = 1:2, alpha = list(c(0.5, 0.3, 0.2), c(0.2, 0.3, 0.5)), rho = 0.7, tau = c(0.3, 0.4, 0.3),
              delta = rbind(0:2, c(2, 0, 1))),
         list(vars = 3L, alpha = list(c(0.8, 0.2))), list(vars = 4L, alpha = list(c(0.7, 0.3))),
         list(vars = 5L, alpha = list(c(0.75, 0.25))), list(vars = 6L, alpha = list(c(0.8, 0.2)))),
    list(list(vars = 1L, alpha = list(c(0.2, 0.3, 0.5))), list(vars = 2L, alpha = list(c(0.5, 0.3, 0.2))),
         list(vars = 3L, alpha = list(c(0.25, 0.75))), list(vars = 4L, alpha = list(c(0.3, 0.7))),
         list(vars = 5L, alpha = list(c(0.2, 0.8))), list(vars = 6L, alpha = list(c(0.3, 0.7)))))
  n <- 1200
  sim <- with_rng_seed(7, {
    x <- stats::rnorm(n)
    z <- 1 + (stats::runif(n) < stats::plogis(-0.3 + 1.5 * x))
    s1 <- simulate_block_mixture(n, c(1, 0), list(classes[[1]], classes[[1]]), c(3, 3, 2, 2, 2, 2))$data
    s2 <- simulate_block_mixture(n, c(1, 0), list(classes[[2]], classes[[2]]), c(3, 3, 2, 2, 2, 2))$data
    s1[z == 2, ] <- s2[z == 2, ]
    s1
  })
  df <- as.data.frame(lapply(seq_len(6), function(j) factor(sim[, j])))
  names(df) <- paste0("V", 1:6)
  df$x <- x
  # The default search.
  fit <- zelkora(df, covariates = ~ x, nbcluster = 2, seed = 3, threads = 1, progress = FALSE)
  fit4 <- zelkora(df, covariates = ~ x, nbcluster = 2, seed = 3, threads = 4, progress = FALSE)
  expect_identical(strip_call(fit4), strip_call(fit))
  cr <- fit$criteria
  expect_gt(fit$bic, max(cr$bic[cr$structure == "independence"]))
  expect_true(any(apply(fit$sigma, 1, function(s) s[1] == s[2])))
  # The coefficient of x is found in the block fit (class 2 of the
  # simulation is the one where the pair is independent).
  B <- fit$model$membership$coefficients
  pair_class <- which(apply(fit$sigma, 1, function(s) s[1] == s[2]))
  sgn <- if (pair_class == 1L) 1 else -1
  expect_lt(abs(sgn * B["x", 2] - 1.5), 0.4)
})

test_that("the native entry checks the design it is given", {
  x <- matrix(as.double(c(1, 2, 1, 2, 1, 1, 2, 2)), 4)
  run <- list(list(nbcluster = 2L, sigma = c(0, 1), nb_iter_stop = 0L, seed = 1L))
  fit_runs <- function(d) .Call("zelkora_fit_runs", x, c(2, 2), run, 1e-6, 10L, 1L, rep(1, 4), FALSE, NULL, NULL, d,
                                PACKAGE = "Zelkora")
  expect_identical(dim(fit_runs(cbind(1, c(0.5, -1, 2, 0)))[[1]]$beta), c(2L, 2L))
  expect_null(fit_runs(NULL)[[1]]$beta)
  cases <- list(
    list(cbind(1, 1:3), "^design has 3 rows for 4 profiles; it needs one row per profile$"),
    list(cbind(1, c(1, NaN, 2, 3)), "^design: row 2, column 2 is not finite$"),
    list(cbind(1, c(1, 2, -Inf, 3)), "^design: row 3, column 2 is not finite$"),
    list(cbind(c(1, 1, 2, 1), 1:4), "^design: its first column must be 1 \\(the intercept\\); row 3 is not$"),
    list(as.double(1:4), "^design: not a numeric matrix$"),
    list(matrix(1L, 4, 1), "^design: not a numeric matrix$"),
    list(matrix(numeric(0), 4, 0), "^design has no column"))
  for (cs in cases) expect_error(fit_runs(cs[[1]]), cs[[2]], info = cs[[2]])
})

test_that("the scores behind the standard errors are the derivatives of the log-likelihood, blocks and gaps included", {
  classes <- list(
    list(list(vars = 1:3, alpha = list(c(0.5, 0.3, 0.2), c(0.2, 0.3, 0.5), c(0.3, 0.4, 0.3)), rho = 0.6,
              tau = c(0.3, 0.4, 0.3), delta = rbind(0:2, c(2, 0, 1), c(1, 2, 0))),
         list(vars = 4L, alpha = list(c(0.8, 0.2))), list(vars = 5L, alpha = list(c(0.3, 0.7)))),
    list(list(vars = 1L, alpha = list(c(0.2, 0.3, 0.5))), list(vars = 2L, alpha = list(c(0.5, 0.3, 0.2))),
         list(vars = 3L, alpha = list(c(0.4, 0.4, 0.2))), list(vars = 4L, alpha = list(c(0.3, 0.7))),
         list(vars = 5L, alpha = list(c(0.7, 0.3)))))
  sim <- with_rng_seed(4, {
    z <- simulate_block_mixture(400, c(0.6, 0.4), classes, c(3, 3, 3, 2, 2))
    z$data[matrix(stats::runif(2000) < 0.1, 400)] <- NA
    z
  })
  df <- as.data.frame(lapply(seq_len(5), function(j) factor(sim$data[, j])))
  names(df) <- paste0("V", 1:5)
  df$x <- with_rng_seed(5, stats::rnorm(400) + sim$class)
  fit <- zelkora(df, covariates = ~ x, nbcluster = 2, sigma_init = c(1, 1, 1, 2, 3), nb_iter_stop = 0, seed = 2,
                 progress = FALSE)
  ns <- asNamespace("Zelkora")
  sc <- ns$score_setup(fit$model, fit$model$membership$coefficients)
  expect_true(all(c("rho", "tau", "alpha", "beta") %in% sc$kind))
  y <- fit$covariates$codes
  x <- fit$covariates$profiles
  w <- fit$covariates$counts
  # The model at theta, and its log-likelihood from the package's own
  # class densities.
  loglik <- function(th) {
    m <- fit$model
    at <- which(sc$kind == "beta")
    m$membership$coefficients[cbind(sc$row[at], sc$col[at])] <- th[at]
    e <- 0
    for (k in seq_along(m$classes)) for (b in seq_along(m$classes[[k]])) {
      e <- e + 1
      s <- sc$blocks[[e]]
      blk <- m$classes[[k]][[b]]
      for (j in seq_along(blk$alpha)) blk$alpha[[j]] <- ns$with_free(blk$alpha[[j]], s$alpha[[j]], th)
      if (!is.null(blk$delta)) {
        blk$tau <- ns$with_free(blk$tau, s$tau, th)
        if (!is.null(s$rho)) blk$rho <- th[s$rho]
      }
      m$classes[[k]][[b]] <- blk
    }
    lj <- ns$log_joint(m, y, x)
    top <- apply(lj, 1, max)
    sum(w * (top + log(rowSums(exp(lj - top)))))
  }
  # Away from the maximum, so that the score is not 0.
  th <- sc$theta + with_rng_seed(6, stats::runif(length(sc$theta), -0.02, 0.02))
  analytic <- colSums(w * ns$row_scores(sc, th, y, x))
  numeric <- vapply(seq_along(th), function(j) {
    h <- 1e-6
    up <- th
    dn <- th
    up[j] <- up[j] + h
    dn[j] <- dn[j] - h
    (loglik(up) - loglik(dn)) / (2 * h)
  }, numeric(1))
  expect_gt(max(abs(analytic)), 1)
  expect_equal(analytic, numeric, tolerance = 1e-5)
  se <- coef(fit)$se[coef(fit)$kind == "membership"]
  expect_true(all(is.finite(se) & se > 0))
})
