# zelkora(): runs, seeds, selection, mapping of the results to the user's
# columns, and the polished latent class fits.

carc <- function() {
  e <- new.env()
  utils::data("carcinoma", package = "Zelkora", envir = e)
  e$carcinoma
}

test_that("set.seed() or seed reproduce the whole result, and seed leaves R's generator alone", {
  x <- carc()
  set.seed(11)
  a <- suppressMessages(zelkora(x, 1:2, nb_iter_stop = 5))
  set.seed(11)
  b <- suppressMessages(zelkora(x, 1:2, nb_iter_stop = 5))
  expect_identical(zk_strip_call(a), zk_strip_call(b))

  set.seed(99)
  before <- .Random.seed
  c1 <- suppressMessages(zelkora(x, 1:2, nb_iter_stop = 5, seed = 11))
  expect_identical(.Random.seed, before)
  expect_identical(zk_strip_call(c1), zk_strip_call(a))

  # Every run has its own seed (identical seeds would repeat the same run).
  expect_equal(anyDuplicated(a$criteria$seed), 0L)
  # Two K, 1 + nb_restart independence runs each; the searched runs stop
  # early when two agree, but never before two nor beyond 1 + nb_restart.
  R <- 1L + as.integer(formals(zelkora)$nb_restart)
  tab <- table(a$criteria$nbcluster, a$criteria$structure)
  expect_identical(as.vector(tab[, "independence"]), rep(R, 2L))
  expect_true(all(tab[, "searched"] >= 2L & tab[, "searched"] <= R))
})

test_that("the result is the same on any number of threads, under any future plan and without future", {
  # carcinoma, and a set whose 7-level variable makes the search optimise
  # correspondences (codes above 5) in some candidates.
  set.seed(8)
  a <- sample.int(7, 400, replace = TRUE)
  y <- data.frame(a = factor(a), b = factor(ifelse(runif(400) < 0.6, a, sample.int(7, 400, TRUE))),
                  c = factor(sample.int(3, 400, TRUE)), d = factor(sample.int(2, 400, TRUE)))
  for (x in list(carc(), y)) {
    one <- suppressMessages(zelkora(x, 1:3, nb_iter_stop = 5, nb_restart = 1, seed = 3, threads = 1))
    for (threads in c(2L, 4L, 7L)) {
      many <- suppressMessages(zelkora(x, 1:3, nb_iter_stop = 5, nb_restart = 1, seed = 3, threads = threads))
      expect_identical(zk_strip_call(many), zk_strip_call(one), label = paste(threads, "threads"))
    }
    old <- options(Zelkora.threads = 3L)
    by_option <- suppressMessages(zelkora(x, 1:3, nb_iter_stop = 5, nb_restart = 1, seed = 3))
    options(Zelkora.future = FALSE)
    plain <- suppressMessages(zelkora(x, 1:3, nb_iter_stop = 5, nb_restart = 1, seed = 3))
    options(old)
    expect_identical(zk_strip_call(by_option), zk_strip_call(one))
    expect_identical(zk_strip_call(plain), zk_strip_call(one))
    if (requireNamespace("future", quietly = TRUE)) {
      # A cluster plan sends one future per number of classes to its workers; a
      # multisession plan is served by threads.
      for (p in list(quote(future::plan(future::cluster, workers = 2)),
                     quote(future::plan("multisession", workers = 2)))) {
        oplan <- eval(p)
        par_fit <- suppressMessages(zelkora(x, 1:3, nb_iter_stop = 5, nb_restart = 1, seed = 3))
        future::plan(oplan)
        expect_identical(zk_strip_call(par_fit), zk_strip_call(one), label = deparse(p))
      }
    }
  }
})

test_that("threads takes one whole number from 1 on, or the option, else the cores", {
  x <- carc()
  for (bad in list(0, -1, 1.5, NA, "2", c(1, 2), Inf)) {
    expect_error(zelkora(x, 1, nb_iter_stop = 0, threads = bad), "^threads must be one whole number",
                 label = deparse(bad))
  }
  old <- options(Zelkora.threads = 0)
  on.exit(options(old))
  expect_error(zelkora(x, 1, nb_iter_stop = 0), "Zelkora.threads\\\") must be one whole number")
  options(Zelkora.threads = NULL)
  withr::local_envvar(`_R_CHECK_LIMIT_CORES_` = "TRUE")
  expect_lte(Zelkora:::available_cores(), 2L)
})

test_that("results are mapped back to the user's columns when dependent variables have increasing levels", {
  x <- zk_pair_data(600, 3)
  fit <- suppressMessages(zelkora(x, 2, nb_iter_stop = 10, seed = 1))
  # The generating structure: class 1 (proportion 0.6) pairs y3 with z4.
  expect_identical(colnames(fit$sigma), names(x))
  expect_identical(unname(fit$sigma[1, ]), c(1L, 2L, 2L, 3L))
  expect_identical(unname(fit$sigma[2, ]), 1:4)
  pair <- fit$blocks[[1]][[2]]
  expect_identical(pair$variables, c("z4", "y3"))
  expect_gt(pair$rho, 0.6)
  expect_identical(as.character(pair$delta$z4), names(zk_pair_map))
  expect_identical(as.character(pair$delta$y3), unname(zk_pair_map))
  expect_identical(names(pair$tau), levels(x$z4))
  expect_identical(lapply(pair$alpha, names), list(z4 = levels(x$z4), y3 = levels(x$y3)))
  for (k in 1:2) for (b in seq_along(fit$blocks[[k]])) {
    expect_identical(fit$blocks[[k]][[b]]$variables,
                     names(x)[fit$sigma[k, ] == b][order(-lengths(fit$levels[fit$sigma[k, ] == b]))])
  }

  # The likelihood, the posterior and the parameter count, recomputed one
  # individual at a time from the named fields, agree with the fit.
  joint <- zk_slow_joint(fit, x)
  expect_equal(sum(log(rowSums(joint))), fit$loglik, tolerance = 1e-8)
  expect_equal(unname(joint / rowSums(joint)), unname(fit$posterior), tolerance = 1e-8)
  expect_identical(fit$nb_param, as.integer(zk_count_params(fit, fit$levels)))
  expect_equal(fit$bic, fit$loglik - 0.5 * fit$nb_param * log(nrow(x)), tolerance = 1e-10)

  # The same data with the columns in another order: the same fit, in the
  # new order (the numbers of levels differ, so the search sees the same input).
  perm <- c("u5", "y3", "x2", "z4")
  refit <- suppressMessages(zelkora(x[perm], 2, nb_iter_stop = 10, seed = 1))
  expect_identical(refit$criteria$bic, fit$criteria$bic)
  expect_equal(refit$posterior, fit$posterior)
  same_blocks <- function(s) lapply(seq_len(nrow(s)), function(k) unname(split(colnames(s), s[k, ])[order(
    vapply(split(colnames(s), s[k, ]), function(v) paste(sort(v), collapse = ""), ""))]))
  expect_identical(lapply(same_blocks(refit$sigma), lapply, sort), lapply(same_blocks(fit$sigma), lapply, sort))
  expect_identical(refit$blocks[[1]][[which(refit$sigma[1, "z4"] == seq_along(refit$blocks[[1]]))]]$delta,
                   pair$delta)
})

test_that("criteria hold every run and the selection follows the polished BIC", {
  x <- carc()
  msgs <- character()
  fit <- withCallingHandlers(zelkora(x, 1:3, nb_restart = 2, nb_iter_stop = 5, seed = 21, search = "restarts"),
                             message = function(m) {
                               msgs <<- c(msgs, conditionMessage(m))
                               invokeRestart("muffleMessage")
                             })
  crit <- fit$criteria
  expect_identical(nrow(crit), 3L * 2L * 3L)
  expect_identical(as.vector(table(crit$nbcluster, crit$structure)), rep(3L, 6))
  expect_identical(crit$bic[crit$selected], fit$bic)
  expect_identical(sum(crit$selected), 1L)
  expect_identical(fit$bic, max(crit$bic))
  for (K in 1:3) {
    rows <- crit[crit$nbcluster == K, ]
    top <- max(rows$bic)
    expect_identical(fit$fits[[as.character(K)]]$bic, top)
    expect_identical(which(rows$best), which(rows$bic == top)[1])
    n_top <- sum(abs(rows$bic - top) <= 1e-6 * abs(top))
    expect_identical(rows$n_at_best, rep(n_top, nrow(rows)))
  }
  # At most one message, about the selected K, when a single one of its
  # searched runs came within 0.5 of its best BIC.
  sel <- crit[crit$nbcluster == fit$nbcluster & crit$structure == "searched", ]
  lone <- sum(sel$bic >= max(sel$bic) - 0.5) == 1L
  expect_identical(msgs[grepl("only 1 of", msgs)],
                   if (lone) sprintf("K = %d: only 1 of 3 searched runs reached the best BIC (%s); more runs (nb_restart) may find a better fit",
                                     fit$nbcluster, format(max(sel$bic), nsmall = 2)) else character())
  ind <- crit[crit$structure == "independence", ]
  # Every variable alone: (K - 1) + K * 7 parameters for seven binary ratings.
  expect_identical(ind$nb_param, as.integer(ind$nbcluster - 1 + 7 * ind$nbcluster))
  expect_true(all(crit$loglik >= crit$search_loglik - 1e-8 * abs(crit$search_loglik)))
  expect_equal(crit$bic, crit$loglik - 0.5 * crit$nb_param * log(nrow(x)), tolerance = 1e-10)
})

test_that("classes come in canonical order, so that different seeds label one optimum alike", {
  x <- carc()
  fits <- lapply(c(1, 7, 13, 20), function(s)
    suppressMessages(zelkora(x, 2, nb_iter_stop = 0, nb_restart = 2, seed = s)))
  for (f in fits) {
    expect_equal(f$loglik, fits[[1]]$loglik, tolerance = 1e-6)
    expect_equal(f$proportions, fits[[1]]$proportions, tolerance = 1e-4)
    expect_equal(f$posterior, fits[[1]]$posterior, tolerance = 1e-3)
    expect_identical(f$classification, fits[[1]]$classification)
    expect_false(is.unsorted(rev(f$proportions)))
    # At the EM optimum the proportions are the mean posterior probabilities:
    # a posterior whose columns were not reordered with the classes fails.
    expect_equal(colMeans(f$posterior), f$proportions, tolerance = 1e-4)
  }
})

test_that("the polished latent class fit reaches the published maxima", {
  # With no search and every variable alone in its block, the model is the
  # latent class model: its maximum log-likelihood for two classes is
  # -317.2568 on the carcinoma ratings (Agresti 2002, Table 13.2) and
  # -2783.268 on the gss82 survey data.
  e <- new.env()
  utils::data("carcinoma", "gss82", package = "Zelkora", envir = e)
  published <- list(list(e$carcinoma, -317.2568, 15L), list(e$gss82, -2783.268, 13L))
  for (case in published) {
    fit <- suppressMessages(zelkora(case[[1]], 2, nb_iter_stop = 0, nb_restart = 2, seed = 5))
    expect_equal(fit$loglik, case[[2]], tolerance = 1e-3 / abs(case[[2]]))
    expect_identical(fit$nb_param, case[[3]])
    expect_true(fit$criteria$converged[fit$criteria$selected])
  }
})

test_that("one class with every variable alone has the empirical frequencies as its maximum", {
  e <- new.env()
  utils::data("gss82", package = "Zelkora", envir = e)
  x <- e$gss82
  fit <- zelkora(x, 1, nb_iter_stop = 0, nb_restart = 0, seed = 2)
  by_hand <- sum(vapply(x, function(v) {
    f <- table(v)
    f <- f[f > 0]
    sum(f * log(f / sum(f)))
  }, numeric(1)))
  expect_equal(fit$loglik, by_hand, tolerance = 1e-8)
  expect_identical(fit$criteria$n_at_best, c(2L, 2L))
  expect_equal(unname(fit$blocks[[1]][[4]]$alpha$COOPERAT), as.vector(table(x$COOPERAT)) / nrow(x),
               tolerance = 1e-8)
})

test_that("polish = FALSE returns the search's fits and a short polishing warns", {
  x <- carc()
  raw <- suppressMessages(zelkora(x, 2, nb_iter_stop = 0, seed = 8, polish = FALSE))
  crit <- raw$criteria
  expect_identical(crit$loglik, crit$search_loglik)
  expect_identical(crit$iterations, rep(0L, nrow(crit)))
  expect_true(all(is.na(crit$converged)))

  polished <- suppressMessages(zelkora(x, 2, nb_iter_stop = 0, seed = 8))
  # The same seeds give the same searches; the polishing only follows them.
  expect_identical(polished$criteria$search_loglik, crit$loglik)
  expect_true(all(polished$criteria$loglik >= crit$loglik - 1e-10 * abs(crit$loglik)))

  # One iteration cannot tell how much is left: the warning comes.
  expect_warning(short <- suppressMessages(zelkora(x, 2, nb_iter_stop = 0, seed = 8, polish_tol = 1e-12,
                                                   polish_maxit = 1)),
                 "selected fit \\(K = 2\\) reached polish_maxit = 1 iteration while the log-likelihood still rose by .*increase polish_maxit$")
  expect_identical(max(short$criteria$iterations), 1L)
})
