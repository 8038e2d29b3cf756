# EM continued to convergence after the search: it must never lower the
# log-likelihood, and it must stay finite with more classes than the data
# can fill. (The exact-zero cases, an empty class and a dependency part
# holding all the weight, are built by hand in the C++ tests.)

shipped <- function(name) {
  e <- new.env()
  utils::data(list = name, package = "Zelkora", envir = e)
  x <- e[[name]]
  m <- vapply(x, nlevels, integer(1))
  # The core wants the variables of a block in non-increasing number of levels.
  o <- order(-m)
  list(data = sapply(x[o], as.integer), modalities = m[o])
}

fit_polished <- function(d, K, labels, nb_iter_stop, seed, tol = 0, maxit = 300L) {
  .Call("zelkora_fit", d$data, d$modalities, K, labels, nb_iter_stop, seed, tol, maxit, NULL, FALSE, PACKAGE = "Zelkora")
}

test_that("every polishing iteration keeps or raises the log-likelihood", {
  cases <- expand.grid(name = c("carcinoma", "gss82", "dentistry", "alzheimer", "hivtests"),
                       K = 2:4, search = c(0L, 10L), stringsAsFactors = FALSE)
  for (r in seq_len(nrow(cases))) {
    d <- shipped(cases$name[r])
    p <- ncol(d$data)
    f <- fit_polished(d, cases$K[r], 0:(p - 1), cases$search[r], seed = 100L + r)
    ll <- f$polish$loglik
    label <- sprintf("%s K=%d search=%d", cases$name[r], cases$K[r], cases$search[r])
    expect_true(all(is.finite(ll)), label = label)
    expect_identical(length(ll), f$polish$iterations + 1L, label = label)
    drops <- diff(ll) / abs(ll[-1])
    expect_true(all(drops >= -1e-10), label = paste(label, "min relative change", min(drops)))
    # The trace starts at the search's fit and ends at the reported one.
    expect_equal(ll[1], f$search_likelihood, tolerance = 1e-12, label = label)
    expect_identical(ll[length(ll)], f$likelihood, label = label)
    expect_gte(f$bic, f$search_bic - 1e-9 * abs(f$search_bic))
  }
})

test_that("polishing reaches the tolerance and reports it", {
  d <- shipped("carcinoma")
  f <- fit_polished(d, 2L, 0:6, 0L, seed = 3L, tol = 1e-9, maxit = 10000L)
  expect_true(f$polish$converged)
  ll <- f$polish$loglik
  expect_lt(ll[length(ll)] - ll[length(ll) - 1L], 1e-9)
  cut <- fit_polished(d, 2L, 0:6, 0L, seed = 3L, tol = 1e-9, maxit = 2L)
  expect_false(cut$polish$converged)
  expect_identical(cut$polish$iterations, 2L)
  none <- fit_polished(d, 2L, 0:6, 0L, seed = 3L, tol = 1e-9, maxit = 0L)
  expect_identical(none$polish$iterations, 0L)
  expect_identical(none$likelihood, none$search_likelihood)
})

test_that("more classes than the distinct rows can fill stay finite", {
  # More classes than the data can fill (hivtests has 9 distinct rows, and
  # the tiny set below has 3): classes shrink and modalities approach zero.
  tiny <- list(data = rbind(c(1, 1, 2), c(1, 1, 2), c(2, 2, 1), c(3, 2, 1), c(3, 2, 1), c(3, 2, 1)),
               modalities = c(3, 2, 2))
  cases <- list(list(d = shipped("hivtests"), K = 6L), list(d = shipped("myocardial"), K = 5L),
                list(d = tiny, K = 5L), list(d = tiny, K = 3L))
  for (i in seq_along(cases)) {
    d <- cases[[i]]$d
    p <- ncol(d$data)
    for (search in c(0L, 20L)) {
      f <- fit_polished(d, cases[[i]]$K, 0:(p - 1), search, seed = 7L + i, tol = 1e-12, maxit = 2000L)
      label <- sprintf("case %d search %d", i, search)
      expect_true(is.finite(f$likelihood) && is.finite(f$bic), label = label)
      expect_true(all(is.finite(f$probapost)), label = label)
      post <- f$probapost / rowSums(f$probapost)
      expect_true(all(is.finite(post)), label = label)
      expect_true(all(is.finite(unlist(f$parameters))), label = label)
      expect_true(all(diff(f$polish$loglik) / abs(f$polish$loglik[-1]) >= -1e-10), label = label)
    }
  }
})

test_that("the rise left after a polishing cut at polish_maxit is estimated from its last gains", {
  # The same fit polished further: its trace continues the cut one, so the
  # rise the estimate foretells can be seen. Where the gains shrink by a
  # steady ratio the estimate is close; along a ridge where they stop
  # shrinking it is infinite, and so material.
  cases <- list(list(name = "dentistry", K = 2L, maxit = 10L, steady = TRUE),
                list(name = "carcinoma", K = 4L, maxit = 30L, steady = TRUE),
                list(name = "alzheimer", K = 2L, maxit = 30L, steady = TRUE),
                list(name = "dentistry", K = 3L, maxit = 100L, steady = FALSE))
  for (cs in cases) {
    d <- shipped(cs$name)
    labels <- 0:(ncol(d$data) - 1L)
    label <- sprintf("%s K = %d", cs$name, cs$K)
    cut <- fit_polished(d, cs$K, labels, 0L, seed = 5L, tol = 1e-10, maxit = cs$maxit)
    full <- fit_polished(d, cs$K, labels, 0L, seed = 5L, tol = 1e-10, maxit = 20000L)
    expect_false(cut$polish$converged, label = label)
    expect_true(full$polish$converged, label = label)
    expect_identical(full$polish$loglik[seq_len(cs$maxit + 1L)], cut$polish$loglik, label = label)
    left <- Zelkora:::polish_rise_left(cut$polish)
    rose <- full$likelihood - cut$likelihood
    if (cs$steady) {
      expect_true(left > 0.8 * rose && left < 1.25 * rose,
                  label = sprintf("%s: estimated %g, rose %g", label, left, rose))
    } else {
      expect_gt(rose, 0.01)
      expect_identical(left, Inf, label = label)
    }
    expect_identical(Zelkora:::polish_rise_left(full$polish), 0)
  }
  expect_identical(Zelkora:::polish_rise_left(list(loglik = c(-10, -9, -8, -7), converged = FALSE)), Inf)
  expect_identical(Zelkora:::polish_rise_left(list(loglik = -10, converged = FALSE)), NA_real_)
})

test_that("every K flags a polishing cut with a material rise left; the selected one warns only then", {
  data(gss82, package = "Zelkora", envir = environment())
  w <- list()
  fit <- withCallingHandlers(suppressMessages(zelkora(gss82, 1:2, nb_iter_stop = 5, seed = 1, polish_maxit = 2L)),
                             warning = function(x) {
                               w[[length(w) + 1L]] <<- conditionMessage(x)
                               invokeRestart("muffleWarning")
                             })
  crit <- fit$criteria
  expect_identical(crit$polish_cut, crit$rise_left > 0.01)
  expect_identical(crit$converged, crit$rise_left == 0)
  # Both K stopped at polish_maxit; only K = 2 had a material rise left,
  # and K = 1, selected, warns of nothing.
  best <- crit[crit$best, ]
  expect_identical(best$iterations, c(2L, 2L))
  expect_identical(best$polish_cut, c(FALSE, TRUE))
  expect_identical(fit$nbcluster, 1L)
  expect_length(w, 0L)
  expect_true(any(grepl("^2 searched .* cut", capture.output(print(summary(fit))))))
  expect_warning(suppressMessages(zelkora(gss82, 2, nb_iter_stop = 5, seed = 1, polish_maxit = 2L)),
                 "reached polish_maxit = 2 iterations .*about [0-9.]+ more to come; increase polish_maxit")
})
