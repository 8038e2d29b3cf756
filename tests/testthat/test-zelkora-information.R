# Standard errors, vcov() and confint(): the observed information against
# one computed here by differences of a log-likelihood written out from
# the fit's user-visible parameters, against closed forms and poLCA, and
# what is said where there is no standard error.

# The fit with its parameters at the coordinates theta of the parametrisation
# of ?vcov.zelkora (every reference the first level: the fixtures have no
# estimate on the boundary), and those coordinates of a fit.
zk_with_theta <- function(fit, theta) {
  at <- 0
  take <- function(p) {
    e <- exp(c(0, theta[at + seq_len(length(p) - 1L)]))
    at <<- at + length(p) - 1L
    stats::setNames(e / sum(e), names(p))
  }
  fit$proportions <- take(fit$proportions)
  for (k in seq_along(fit$blocks)) for (b in seq_along(fit$blocks[[k]])) {
    blk <- fit$blocks[[k]][[b]]
    if (!is.null(blk$delta)) {
      blk$rho <- stats::plogis(theta[at + 1])
      at <- at + 1
    }
    for (v in blk$variables) blk$alpha[[v]] <- take(blk$alpha[[v]])
    if (!is.null(blk$delta)) blk$tau <- take(blk$tau)
    fit$blocks[[k]][[b]] <- blk
  }
  fit
}
zk_theta_of <- function(fit) {
  lr <- function(p) log(p[-1] / p[1])
  out <- lr(fit$proportions)
  for (k in seq_along(fit$blocks)) for (blk in fit$blocks[[k]]) {
    if (!is.null(blk$delta)) out <- c(out, stats::qlogis(blk$rho))
    for (v in blk$variables) out <- c(out, lr(blk$alpha[[v]]))
    if (!is.null(blk$delta)) out <- c(out, lr(blk$tau))
  }
  unname(out)
}

# The log-likelihood of the distinct rows u (a data frame of levels) with
# counts w: each block's independence product and its paths, vectorised
# over the rows.
zk_loglik <- function(fit, u, w) {
  lik <- 0
  for (k in seq_along(fit$blocks)) {
    p <- rep(fit$proportions[[k]], nrow(u))
    for (blk in fit$blocks[[k]]) {
      indep <- 1 - blk$rho
      for (v in blk$variables) indep <- indep * blk$alpha[[v]][as.character(u[[v]])]
      dep <- 0
      if (!is.null(blk$delta))
        for (h in seq_len(nrow(blk$delta))) {
          on <- Reduce(`&`, lapply(blk$variables, function(v) as.character(u[[v]]) == as.character(blk$delta[[v]][h])))
          dep <- dep + blk$rho * blk$tau[[h]] * on
        }
      p <- p * (indep + dep)
    }
    lik <- lik + p
  }
  sum(w * log(lik))
}

# Minus the Hessian of zk_loglik at the fit, by central differences.
zk_information_by_differences <- function(fit, data, h = 1e-4) {
  key <- do.call(paste, c(lapply(data, as.character), sep = "\r"))
  first <- !duplicated(key)
  u <- data[first, , drop = FALSE]
  w <- as.vector(table(factor(key, levels = key[first])))
  th <- zk_theta_of(fit)
  ll <- function(t) zk_loglik(zk_with_theta(fit, t), u, w)
  p <- length(th)
  H <- matrix(0, p, p)
  e <- diag(h, p)
  f0 <- ll(th)
  for (s in seq_len(p)) {
    H[s, s] <- (ll(th + e[, s]) - 2 * f0 + ll(th - e[, s])) / h^2
    for (t in seq_len(s - 1L))
      H[s, t] <- H[t, s] <- (ll(th + e[, s] + e[, t]) - ll(th + e[, s] - e[, t]) - ll(th - e[, s] + e[, t]) +
                               ll(th - e[, s] - e[, t])) / (4 * h^2)
  }
  -H
}

test_that("standard errors of a latent class fit match the observed information by differences, and poLCA", {
  lc <- zelkora(gss82, nbcluster = 2, sigma_init = 1:4, nb_iter_stop = 0, seed = 1)
  probs <- response_probabilities(lc)
  expect_true(all(unlist(probs) > 0.01 & unlist(probs) < 0.99))
  V_here <- solve(zk_information_by_differences(lc, gss82))
  V <- vcov(lc)
  expect_identical(rownames(V)[1:2], c("proportion[class 2 vs class 1]", "alpha[class 1, block 1, PURPOSE: Depends vs Good]"))
  expect_equal(unname(V), V_here, tolerance = 1e-4)

  # The delta method by hand from the independent covariance.
  cf <- coef(lc)
  al <- cf[cf$kind == "alpha", ]
  at <- 1L
  se_here <- numeric(0)
  for (k in 1:2) for (v in names(probs)) {
    p <- probs[[v]][k, ]
    idx <- at + seq_len(length(p) - 1L)
    at <- at + length(p) - 1L
    J <- -outer(p, p[-1])
    J[-1, ] <- J[-1, ] + diag(p[-1], length(p) - 1L)
    se_here <- c(se_here, sqrt(diag(J %*% V_here[idx, idx, drop = FALSE] %*% t(J))))
  }
  expect_true(all(abs(al$se / se_here - 1) < 0.05))
  expect_true(all(is.na(cf$se_note[cf$kind != "delta"])))

  # poLCA 1.6 on the same data: poLCA(cbind(PURPOSE, ACCURACY, UNDERSTA,
  # COOPERAT) ~ 1, gss82, nclass = 2, maxiter = 5000, tol = 1e-12), best of
  # 5 starts after set.seed(1) (log-likelihood -2783.268), probs.se in the
  # class order of this fit (class 1 the larger), levels in order.
  polca_se <- list(PURPOSE = rbind(c(0.01972438, 0.01051228, 0.01417973), c(0.09163751, 0.03951929, 0.07793905)),
                   ACCURACY = rbind(c(0.02517458, 0.02517458), c(0.05892411, 0.05892411)),
                   UNDERSTA = rbind(c(0.01336658, 0.01336658), c(0.03705931, 0.03705931)),
                   COOPERAT = rbind(c(0.01319749, 0.01185096, 0.004442617), c(0.04247654, 0.03550775, 0.024231728)))
  for (v in names(polca_se)) for (k in 1:2) {
    mine <- al$se[al$class == k & al$variable == v]
    expect_true(all(abs(mine / polca_se[[v]][k, ] - 1) < 0.10), info = paste(v, k))
  }
})

test_that("a block fit's vcov is the inverse of the information by differences, rho and tau included", {
  x <- zk_pair_data(800, 3)
  fit <- suppressMessages(zelkora(x, 2, nb_iter_stop = 10, seed = 1))
  cf <- coef(fit)
  expect_true(any(cf$kind == "rho" & cf$identified))
  V_here <- solve(zk_information_by_differences(fit, x))
  expect_equal(unname(vcov(fit)), V_here, tolerance = 1e-4)
  r <- which(cf$kind == "rho")
  at <- which(grepl("^rho", rownames(vcov(fit))))
  expect_equal(cf$se[r], sqrt(diag(V_here)[at]) * cf$value[r] * (1 - cf$value[r]), tolerance = 1e-4)
  expect_true(all(cf$se[cf$kind != "delta"] > 0))
  # Each entry is one task's own sum: the same at any thread count.
  four <- withr::with_options(list(Zelkora.threads = 4), vcov(fit))
  expect_identical(four, withr::with_options(list(Zelkora.threads = 1), vcov(fit)))
})

test_that("a one-class fit has the binomial standard errors, by count, weight and answers given", {
  set.seed(4)
  n <- 300
  d <- data.frame(a = factor(sample(c("x", "y", "z"), n, TRUE, c(0.5, 0.3, 0.2)), levels = c("x", "y", "z", "never")),
                  b = factor(sample(c("u", "v"), n, TRUE)))
  w <- sample(1:3, n, TRUE)
  gaps <- d
  gaps$b[sample.int(n, 60)] <- NA
  cases <- list(counts = list(data = d, w = NULL), weights = list(data = d, w = w),
                missing = list(data = gaps, w = NULL))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    fit <- suppressWarnings(zelkora(cs$data, 1, sigma_init = 1:2, nb_iter_stop = 0, weights = cs$w, seed = 1,
                                    drop_unused_levels = FALSE))
    cf <- coef(fit)
    al <- cf[cf$kind == "alpha" & cf$value > 0, ]
    N <- vapply(al$variable, function(v) sum(if (is.null(cs$w)) !is.na(cs$data[[v]]) else cs$w), 0, USE.NAMES = FALSE)
    expect_equal(al$se, sqrt(al$value * (1 - al$value) / N), tolerance = 1e-6, info = nm)
    expect_identical(cf$se_note[cf$level %in% "never"], "on the boundary", info = nm)
    expect_identical(cf$se_note[cf$kind == "proportion"], "fixed at 1 (one class)", info = nm)
  }
})

test_that("blocks the data do not determine get no standard error; the BIC counts what their information determines", {
  set.seed(2)
  n <- 2000
  cases <- list(list(m = c(2, 2), identified = FALSE), list(m = c(3, 2), identified = FALSE),
                list(m = c(4, 2), identified = FALSE), list(m = c(3, 3), identified = TRUE),
                list(m = c(2, 2, 2), identified = TRUE))
  for (cs in cases) {
    m <- cs$m
    a <- sample.int(m[1], n, TRUE)
    x <- data.frame(v1 = factor(a))
    for (j in seq_along(m)[-1])
      x[[paste0("v", j)]] <- factor(ifelse(runif(n) < 0.5, (a - 1) %% m[j] + 1, sample.int(m[j], n, TRUE)))
    x$u <- factor(sample.int(2, n, TRUE))
    fit <- zelkora(x, 1, sigma_init = c(rep(1, length(m)), 2), nb_iter_stop = 0, seed = 1,
                   control = zelkora_control(polish_tol = 1e-10))
    what <- paste(m, collapse = " x ")
    expect_identical(length(fit$blocks[[1]]), 2L, info = what)
    # The rank of the information with every coordinate free (rho too) is the
    # count of free parameters that the BIC uses (a direction the data do
    # not determine is null up to what the polishing leaves of the gradient).
    inf <- Zelkora:::se_information(fit, fit, Zelkora:::se_layout(fit), Inf, hold = FALSE)$info
    ev <- eigen(inf, symmetric = TRUE, only.values = TRUE)$values
    expect_identical(sum(ev > 1e-6 * max(ev)), fit$nb_param, info = what)
    cf <- coef(fit)
    blk <- cf$block %in% 1 & cf$kind %in% c("alpha", "rho", "tau")
    expect_identical(all(cf$identified[blk]), cs$identified, info = what)
    if (!cs$identified) {
      expect_true(all(is.na(cf$se[blk])), info = what)
      expect_true(all(cf$se_note[blk] == "not identified"), info = what)
      expect_true(all(is.na(vcov(fit)[grepl("block 1", rownames(vcov(fit))), ])), info = what)
    } else {
      expect_true(all(cf$se[blk] > 0), info = what)
    }
    expect_true(all(cf$se[cf$block %in% 2 & cf$kind == "alpha"] > 0), info = what)
  }
})

test_that("a singular information is said and not inverted", {
  set.seed(3)
  x <- data.frame(a = factor(sample(1:2, 500, TRUE)), b = factor(sample(1:2, 500, TRUE)))
  fit <- suppressWarnings(zelkora(x, 2, sigma_init = 1:2, nb_iter_stop = 0, nb_restart = 5, seed = 1))
  expect_warning(cf <- coef(fit), "information is singular", class = "zelkora_warning_singular")
  expect_true(any(cf$se_note %in% "information singular"))
  expect_true(all(is.na(cf$se[cf$se_note %in% "information singular"])))
})

test_that("confint stays inside (0, 1) around the estimate, and the size limit is said", {
  lc <- zelkora(gss82, nbcluster = 2, sigma_init = 1:4, nb_iter_stop = 0, seed = 1)
  cf <- coef(lc)
  cf <- cf[cf$kind != "delta", ]
  for (level in c(0.9, 0.99)) {
    ci <- confint(lc, level = level)
    expect_identical(nrow(ci), nrow(cf))
    expect_true(all(ci[, 1] > 0 & ci[, 2] < 1 & ci[, 1] < cf$value & cf$value < ci[, 2]))
    half <- (qlogis(ci[, 2]) - qlogis(ci[, 1])) / 2
    expect_equal(unname(half), qnorm(1 - (1 - level) / 2) * cf$se / (cf$value * (1 - cf$value)), tolerance = 1e-8)
  }
  expect_identical(rownames(confint(lc, "alpha[class 2, block 2, ACCURACY: Not true]")),
                   "alpha[class 2, block 2, ACCURACY: Not true]")
  expect_error(confint(lc, level = 2), "level must be a number inside \\(0, 1\\)", class = "zelkora_error_argument")
  expect_error(confint(lc, "rho[class 9]"), "parm names no parameter of the fit: rho\\[class 9\\]")
  expect_error(vcov(lc, max_parameters = 5), "information of 13 free parameters on 33 distinct rows.*max_parameters = 5")
  small <- coef(lc, max_parameters = 5)
  expect_true(all(is.na(small$se)))
  expect_true(all(grepl("above max_parameters = 5", small$se_note[small$kind != "delta"])))
})
