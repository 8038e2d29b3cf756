# Methods of "zelkora" objects: predict, logLik, simulate, print, summary, plot.

pair_fit <- local({
  fit <- NULL
  function() {
    if (is.null(fit)) fit <<- suppressMessages(zelkora(zk_pair_data(600, 3), 1:2, nb_iter_stop = 10, seed = 1))
    fit
  }
})

test_that("predict on the training data reproduces the fit, whatever the column and level order", {
  x <- zk_pair_data(600, 3)
  fit <- pair_fit()
  expect_identical(predict(fit, x), fit$classification)
  expect_identical(predict(fit), fit$classification)
  expect_equal(predict(fit, x, type = "posterior"), fit$posterior, tolerance = 1e-10)

  shuffled <- x[c("u5", "z4", "x2", "y3")]
  shuffled$extra <- 1
  shuffled$y3 <- factor(as.character(shuffled$y3), levels = rev(levels(x$y3)))
  shuffled$z4 <- as.character(shuffled$z4)
  expect_equal(predict(fit, shuffled, type = "posterior"), fit$posterior, tolerance = 1e-10)

  # The best fit of another K: with one class every posterior probability is 1.
  one <- predict(fit, x[1:5, ], type = "posterior", nbcluster = 1)
  expect_equal(one, matrix(1, 5, 1, dimnames = list(NULL, "class 1")))
  expect_error(predict(fit, x, nbcluster = 4), "one of the numbers of classes fitted: 1, 2")
})

test_that("predict rejects new data it cannot match, naming the column and level", {
  x <- zk_pair_data(50, 4)
  fit <- pair_fit()
  bad_level <- x
  bad_level$y3 <- as.character(bad_level$y3)
  bad_level$y3[3] <- "yz"
  cases <- list(
    list(x[c("x2", "y3", "u5")], "newdata lacks the variable 'z4'"),
    list(x["u5"], "newdata lacks the variables 'x2', 'y3', 'z4'"),
    list(bad_level, "column 'y3' holds level 'yz' not seen in the fitted data"),
    list(unname(as.matrix(x)), "a matrix needs column names"),
    list(list(1, 2), "newdata must be a data frame")
  )
  for (case in cases) expect_error(predict(fit, case[[1]], unseen = "error"), case[[2]], info = case[[2]])
})

test_that("a level not seen in the fit is read as a missing answer of its row, with one warning", {
  x <- zk_pair_data(50, 4)[1:6, ]
  fit <- pair_fit()
  new <- x
  new$y3 <- as.character(new$y3)
  new$u5 <- as.character(new$u5)
  new$y3[c(2, 5)] <- c("yz", "yq")
  new$u5[5] <- "u9"
  as_na <- x
  as_na$y3[c(2, 5)] <- NA
  as_na$u5[5] <- NA
  warnings <- list()
  post <- withCallingHandlers(predict(fit, new, type = "posterior"), warning = function(w) {
    warnings[[length(warnings) + 1L]] <<- w
    invokeRestart("muffleWarning")
  })
  expect_length(warnings, 1L)
  expect_s3_class(warnings[[1]], "zelkora_warning_unseen")
  expect_match(conditionMessage(warnings[[1]]), "in 2 rows: 'y3' ('yz', 'yq'), 'u5' ('u9')", fixed = TRUE)
  # The rows with a new level are those with a missing answer there; the
  # others are classified as before.
  expect_identical(post, predict(fit, as_na, type = "posterior"))
  expect_identical(post[-c(2, 5), ], predict(fit, x, type = "posterior")[-c(2, 5), ])
  expect_false(isTRUE(all.equal(post[5, ], predict(fit, x, type = "posterior")[5, ])))
  expect_error(predict(fit, new, unseen = "error"), "column 'y3' holds levels 'yz', 'yq' not seen")
  expect_error(predict(fit, new, unseen = "drop"), "unseen")
})

test_that("predict gives NA, with a warning, to a profile impossible in every class", {
  x <- data.frame(a = factor(c("p", "p", "q", "q"), levels = c("p", "q", "r")), b = factor(c("u", "v", "u", "v")))
  fit <- zelkora(x, 1, nb_iter_stop = 0, nb_restart = 0, seed = 1, drop_unused_levels = FALSE)
  expect_warning(cl <- predict(fit, data.frame(a = c("r", "p"), b = c("u", "u"))), "1 row of newdata")
  expect_identical(cl, c(NA, 1L))
})

test_that("logLik, AIC and BIC agree with the fit", {
  fit <- pair_fit()
  n <- 600
  ll <- logLik(fit)
  expect_identical(as.numeric(ll), fit$loglik)
  expect_identical(attr(ll, "df"), fit$nb_param)
  expect_identical(attr(ll, "nobs"), 600L)
  expect_identical(nobs(fit), 600L)
  expect_equal(AIC(fit), -2 * fit$loglik + 2 * fit$nb_param)
  expect_equal(BIC(fit), -2 * fit$bic)
  expect_equal(BIC(fit), -2 * fit$loglik + log(n) * fit$nb_param)
  one <- logLik(fit, nbcluster = 1)
  expect_identical(as.numeric(one), fit$fits[["1"]]$loglik)
  expect_identical(attr(one, "df"), fit$fits[["1"]]$nb_param)
})

test_that("simulate draws from the fitted mixture", {
  fit <- pair_fit()
  sim <- simulate(fit, nsim = 20000, seed = 17)
  expect_identical(names(sim), fit$variables)
  expect_identical(lapply(sim, levels), fit$levels)
  cl <- attr(sim, "cluster")
  expect_equal(as.vector(table(factor(cl, 1:2))) / 20000, unname(fit$proportions), tolerance = 0.03)
  for (k in 1:2) {
    rows <- sim[cl == k, ]
    for (blk in fit$blocks[[k]]) {
      for (v in blk$variables) {
        # Level probabilities of one variable: its independence part plus the
        # dependency part's mass on every level.
        expected <- (1 - blk$rho) * blk$alpha[[v]]
        if (!is.null(blk$delta))
          expected <- expected + blk$rho * vapply(names(expected), function(l)
            sum(blk$tau[as.character(blk$delta[[v]]) == l]), numeric(1))
        observed <- as.vector(table(rows[[v]])) / nrow(rows)
        expect_lt(max(abs(observed - expected)), 0.03)
      }
      if (!is.null(blk$delta)) {
        # Rows on a path of the correspondence: all of the dependency part and
        # the independence part's mass on the paths.
        on_path <- do.call(paste, lapply(blk$variables, function(v) as.character(rows[[v]]))) %in%
          do.call(paste, lapply(blk$delta, as.character))
        indep_mass <- sum(apply(blk$delta, 1, function(path)
          prod(vapply(blk$variables, function(v) blk$alpha[[v]][[path[[v]]]], numeric(1)))))
        expect_equal(mean(on_path), blk$rho + (1 - blk$rho) * indep_mass, tolerance = 0.03)
      }
    }
  }
  expect_identical(simulate(fit, nsim = 30, seed = 5), simulate(fit, nsim = 30, seed = 5))
  set.seed(1)
  before <- .Random.seed
  simulate(fit, nsim = 10, seed = 2)
  expect_identical(.Random.seed, before)
  expect_error(simulate(fit, nsim = 0), "nsim must be one whole number of at least 1")
})

test_that("simulate then zelkora recovers a well-separated model", {
  fit <- pair_fit()
  sim <- simulate(fit, nsim = 3000, seed = 8)
  refit <- suppressMessages(zelkora(sim, 1:3, nb_iter_stop = 10, seed = 2))
  expect_identical(refit$nbcluster, 2L)
  expect_identical(refit$sigma, fit$sigma)
  expect_equal(refit$proportions, fit$proportions, tolerance = 0.05)
  expect_gt(mean(refit$classification == attr(sim, "cluster")), 0.9)
  expect_equal(refit$blocks[[1]][[2]]$rho, fit$blocks[[1]][[2]]$rho, tolerance = 0.05)
  expect_identical(refit$blocks[[1]][[2]]$delta, fit$blocks[[1]][[2]]$delta)
})

test_that("print, summary and plot report the fit", {
  fit <- pair_fit()
  out <- capture.output(res <- withVisible(print(fit)))
  expect_false(res$visible)
  expect_identical(res$value, fit)
  expect_true(any(grepl("2 classes selected among K = 1, 2", out)))
  # The block of class 1, its variables in the order of `blocks`, with rho.
  expect_true(any(grepl(sprintf("{z4, y3}  rho %.3f", fit$blocks[[1]][[2]]$rho), out, fixed = TRUE)))
  expect_true(any(grepl("^class 2 \\([0-9.]+\\): every variable alone \\(4\\)$", out)))

  s <- summary(fit)
  crit <- fit$criteria
  for (kind in c("searched", "independence")) {
    best <- crit[crit$structure == kind, ][which.max(crit$bic[crit$structure == kind]), ]
    expect_identical(s$comparison["bic", kind], best$bic)
    expect_identical(s$comparison["nbcluster", kind], as.numeric(best$nbcluster))
  }
  expect_identical(nrow(s$criteria), 4L)
  pair_row <- s$blocks[s$blocks$class == 1 & s$blocks$size == 2, ]
  expect_identical(pair_row$variables, "z4, y3")
  expect_identical(pair_row$rho, fit$blocks[[1]][[2]]$rho)
  out <- capture.output(res <- withVisible(print(s)))
  expect_false(res$visible)
  expect_true(any(grepl("latent class model", out)))
  expect_true(any(grepl("class 1, block 1 \\(2 variables, rho [0-9.]+\\): z4, y3$", out)))

  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (w in c("criteria", "structure", "probabilities")) expect_identical(plot(fit, which = w), fit)
})

test_that("every method shows the fit of the K asked for and refuses arguments it does not take", {
  fit <- suppressMessages(zelkora(carcinoma, 1:3, nb_iter_stop = 0, nb_restart = 0, seed = 1))
  expect_identical(fit$nbcluster, 3L)
  one <- fit$fits[["1"]]
  expect_identical(BIC(fit, nbcluster = 1), -2 * one$bic)
  expect_identical(BIC(fit), -2 * fit$bic)
  expect_identical(BIC(fit, fit)$BIC, rep(-2 * fit$bic, 2))
  s <- summary(fit, nbcluster = 1)
  expect_identical(c(s$nbcluster, s$bic), c(1, one$bic))
  out <- gsub(" +", " ", paste(capture.output(print(fit, nbcluster = 1)), collapse = " "))
  expect_match(out, "the best fit of 1 class (the BIC selects K = 3 among K = 1, 2, 3)", fixed = TRUE)
  expect_match(out, format(one$bic, digits = 7), fixed = TRUE)
  # K, the name other packages use, and any other argument a method does
  # not take are errors, not the selected model in silence.
  for (call in list(quote(coef(fit, K = 1)), quote(fitted(fit, K = 3)), quote(summary(fit, K = 1)),
                    quote(print(fit, K = 1)), quote(predict(fit, type = "posterior", K = 3)),
                    quote(logLik(fit, K = 1)), quote(simulate(fit, K = 1))))
    expect_error(eval(call), "\\(\\) has no argument K; nbcluster = [13] gives the fit of that number of classes$",
                 class = "zelkora_error_argument", info = deparse(call))
  expect_error(fitted(fit, bogus = 2), "^unused argument to fitted\\(\\): bogus$", class = "zelkora_error_argument")
  expect_error(print(fit, nbcluster = 7), "^nbcluster must be one of the numbers of classes fitted: 1, 2, 3$")
})

test_that("tidy, glance and augment give the fit's parameters, criteria and classes in broom's shapes", {
  fit <- suppressMessages(zelkora(carcinoma, 1:2, nb_iter_stop = 5, nb_restart = 0, seed = 1))
  td <- tidy(fit)
  cf <- coef(fit)
  expect_identical(names(td), c("class", "block", "variable", "level", "term", "estimate", "std.error"))
  expect_identical(td$estimate, cf$value)
  expect_identical(td$term, cf$kind)
  expect_identical(td$std.error, cf$se)
  # Intervals as confint() makes them, on the rows that have a standard error.
  ci <- tidy(fit, conf.int = TRUE, conf.level = 0.9)
  expect_identical(names(ci)[7:9], c("std.error", "conf.low", "conf.high"))
  has <- !is.na(ci$std.error)
  expect_true(any(has))
  expect_true(all(ci$conf.low[has] < ci$estimate[has] & ci$estimate[has] < ci$conf.high[has]))
  expect_equal(unname(sort(ci$conf.low[has])), unname(sort(confint(fit, level = 0.9)[, 1])))
  expect_identical(names(tidy(fit, se = FALSE)), names(td)[1:6])
  expect_error(tidy(fit, conf.level = 1), "^conf.level must be a number inside \\(0, 1\\)")
  expect_identical(nrow(tidy(fit, nbcluster = 1)), nrow(coef(fit, nbcluster = 1)))
  gl <- glance(fit)
  expect_identical(nrow(gl), 1L)
  expect_identical(names(gl), c("nbcluster", "logLik", "BIC", "ICL", "entropy_r2", "nobs", "npar", "criterion"))
  expect_identical(gl$BIC, BIC(fit))
  expect_identical(gl$logLik, as.numeric(logLik(fit)))
  expect_identical(c(gl$nobs, gl$npar), c(118L, as.integer(fit$nb_param)))
  expect_identical(glance(fit, nbcluster = 1)$BIC, BIC(fit, nbcluster = 1))
  au <- augment(fit, data = carcinoma)
  expect_identical(au[names(carcinoma)], carcinoma)
  expect_identical(au$.class, as.integer(fit$classification))
  expect_equal(as.matrix(au[c(".posterior_1", ".posterior_2")]), unname(fitted(fit)), ignore_attr = TRUE)
  expect_error(augment(fit), "^augment\\(\\) needs data", class = "zelkora_error_argument")
  expect_error(augment(fit, data = carcinoma[1:10, ]), "^data has 10 rows but the fit has 118")
  expect_error(tidy(fit, K = 1), "^tidy\\(\\) has no argument K")
})
