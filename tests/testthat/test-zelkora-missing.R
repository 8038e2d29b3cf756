# Missing answers fitted by the likelihood of the observed ones
# (missing = "marginal").

# Latent class EM with missing answers, written from its textbook form:
# x a matrix of codes (NA missing), prop the proportions, alpha[[k]][[j]]
# the probabilities of variable j in class k. A missing answer drops out
# of the class density and is shared in the M-step by its probabilities in
# the class.
lca_em <- function(x, prop, alpha, tol = 1e-10, maxit = 5000L) {
  n <- nrow(x)
  K <- length(prop)
  loglik <- function() {
    lf <- matrix(log(prop), n, K, byrow = TRUE)
    for (k in seq_len(K)) for (j in seq_len(ncol(x))) {
      seen <- !is.na(x[, j])
      lf[seen, k] <- lf[seen, k] + log(alpha[[k]][[j]][x[seen, j]])
    }
    top <- apply(lf, 1, max)
    list(ll = sum(top + log(rowSums(exp(lf - top)))), post = exp(lf - top) / rowSums(exp(lf - top)))
  }
  cur <- loglik()
  for (it in seq_len(maxit)) {
    post <- cur$post
    prop <- colMeans(post)
    for (k in seq_len(K)) for (j in seq_len(ncol(x))) {
      a <- alpha[[k]][[j]]
      seen <- !is.na(x[, j])
      obs <- vapply(seq_along(a), function(c) sum(post[seen & x[, j] %in% c, k]), 0)
      alpha[[k]][[j]] <- (obs + sum(post[!seen, k]) * a) / sum(post[, k])
    }
    nxt <- loglik()
    gain <- nxt$ll - cur$ll
    cur <- nxt
    if (gain < tol) break
  }
  list(loglik = cur$ll, prop = prop, alpha = alpha)
}

remove_at_random <- function(x, share, seed) {
  set.seed(seed)
  for (j in seq_along(x)) x[[j]][stats::runif(nrow(x)) < share] <- NA
  x
}

# The internal fit entry on codes with NA, every variable alone; returns the
# native result.
singleton_fit <- function(x, K, seed, maxit) {
  codes <- vapply(x, as.integer, integer(nrow(x)))
  storage.mode(codes) <- "double"
  .Call("zelkora_fit", codes, as.double(vapply(x, nlevels, 1L)), as.integer(K), as.double(seq_along(x) - 1),
        0L, as.integer(seed), 1e-10, as.integer(maxit), NULL, TRUE, PACKAGE = "Zelkora")
}

test_that("every variable alone, the fit is latent class EM with missing answers from the same start", {
  data(gss82, package = "Zelkora", envir = environment())
  data(alzheimer, package = "Zelkora", envir = environment())
  for (case in list(list(x = gss82, K = 3L), list(x = alzheimer, K = 2L))) {
    x <- remove_at_random(case$x, 0.15, 4)
    codes <- vapply(x, as.integer, integer(nrow(x)))
    for (seed in c(3L, 8L)) {
      start <- singleton_fit(x, case$K, seed, maxit = 0L)
      end <- singleton_fit(x, case$K, seed, maxit = 5000L)
      expect_true(end$polish$converged)
      par <- start$parameters
      oracle <- lca_em(codes, par$proportions,
                       lapply(seq_len(case$K), function(k) lapply(par$alpha[[k]], function(a) a[[1]])))
      expect_lt(abs(end$likelihood - oracle$loglik), 1e-6)
      expect_equal(as.double(end$parameters$proportions), oracle$prop, tolerance = 1e-4)
      expect_equal(unlist(end$parameters$alpha), unlist(oracle$alpha), tolerance = 1e-4)
      expect_equal(end$nb_param, case$K - 1L + case$K * sum(vapply(x, nlevels, 1L) - 1L))
    }
  }
})

test_that("with blocks, the fit's criteria and posteriors are those of the observed answers", {
  x <- remove_at_random(zk_pair_data(400, 5), 0.2, 1)
  x[7, ] <- NA
  fit <- zelkora(x, nbcluster = 2, nb_restart = 0, nb_iter_stop = 10, seed = 2, threads = 1, progress = FALSE)
  joint <- zk_slow_joint(fit, x)
  expect_true(any(vapply(fit$blocks, function(cl) any(lengths(lapply(cl, `[[`, "variables")) > 1), NA)))
  expect_equal(fit$loglik, sum(log(rowSums(joint))), tolerance = 1e-10)
  expect_equal(fit$nb_param, unname(zk_count_params(fit, fit$levels)))
  expect_equal(fit$bic, fit$loglik - 0.5 * fit$nb_param * log(400), tolerance = 1e-12)
  expect_equal(unname(fit$posterior), unname(joint / rowSums(joint)), tolerance = 1e-10)
  # A row with no answer is classified by the proportions.
  expect_equal(unname(fit$posterior[7, ]), unname(fit$proportions), tolerance = 1e-12)
  # predict() on new rows with missing answers, and on the fitted rows.
  new <- x[c(1:20, 7), ]
  new$u5[3] <- NA
  new[5, c("x2", "y3")] <- NA
  pj <- zk_slow_joint(fit, new)
  expect_equal(unname(predict(fit, new, type = "posterior")), unname(pj / rowSums(pj)), tolerance = 1e-10)
  expect_equal(unname(predict(fit, x, type = "posterior")), unname(fit$posterior), tolerance = 1e-10)
})

test_that("the same seed gives the same fit on any number of threads and from a pattern table", {
  x <- remove_at_random(zk_pair_data(300, 8), 0.2, 5)
  fits <- lapply(c(1L, 3L), function(th)
    zelkora(x, nbcluster = 1:3, nb_restart = 1, nb_iter_stop = 8, seed = 4, threads = th, progress = FALSE))
  expect_identical(fits[[1]]$criteria, fits[[2]]$criteria)
  expect_identical(fits[[1]]$posterior, fits[[2]]$posterior)
  # The distinct rows (NA included) with their counts: the same fit.
  key <- do.call(paste, c(lapply(x, as.character), sep = "\r"))
  first <- !duplicated(key)
  w <- as.double(table(factor(key, levels = key[first])))
  pat <- zelkora(x[first, ], nbcluster = 1:3, nb_restart = 1, nb_iter_stop = 8, seed = 4, threads = 1,
                 weights = w, progress = FALSE)
  expect_identical(pat$criteria$bic, fits[[1]]$criteria$bic)
  expect_identical(pat$sigma, fits[[1]]$sigma)
})

test_that("complete data give the same fit whatever missing says", {
  data(carcinoma, package = "Zelkora", envir = environment())
  a <- zelkora(carcinoma, nbcluster = 1:2, nb_iter_stop = 5, seed = 6, progress = FALSE, missing = "marginal")
  b <- zelkora(carcinoma, nbcluster = 1:2, nb_iter_stop = 5, seed = 6, progress = FALSE, missing = "fail")
  expect_identical(a$criteria, b$criteria)
  expect_identical(a$posterior, b$posterior)
  expect_identical(unname(a$missing_rates), rep(0, ncol(carcinoma)))
})

test_that("with a fifth of the answers missing at random, the classes and the pair are still found", {
  x <- zk_pair_data(500, 2)
  truth <- with_rng_seed(2, sample.int(2, 500, replace = TRUE, prob = c(0.6, 0.4)))
  x <- remove_at_random(x, 0.2, 9)
  fit <- zelkora(x, nbcluster = 2, nb_iter_stop = 20, seed = 1, progress = FALSE)
  expect_gt(adjusted_rand_index(fit$classification, truth), 0.6)
  pair <- vapply(fit$blocks, function(cl) any(vapply(cl, function(b) setequal(b$variables, c("y3", "z4")), NA)), NA)
  expect_true(any(pair))
})

test_that("rows and blocks with nothing observed, and all-missing new rows, do not break anything", {
  x <- remove_at_random(zk_pair_data(120, 3), 0.3, 2)
  x[1:3, ] <- NA
  # A pair of variables that is never answered together.
  x$x2[!is.na(x$y3)] <- NA
  fit <- zelkora(x, nbcluster = 1:2, nb_restart = 0, nb_iter_stop = 5, seed = 3, progress = FALSE,
                 sigma_init = c(x2 = 0, y3 = 0, z4 = 1, u5 = 2))
  expect_true(is.finite(fit$bic))
  expect_false(anyNA(fit$posterior))
  none <- x[1:2, ]
  expect_equal(unname(predict(fit, none, type = "posterior")),
               unname(rbind(fit$proportions, fit$proportions)), tolerance = 1e-12)
})

test_that("simulate() removes answers at the fitted rates only when asked", {
  x <- remove_at_random(zk_pair_data(400, 6), c(0.3), 3)
  fit <- zelkora(x, nbcluster = 2, nb_restart = 0, nb_iter_stop = 3, seed = 1, progress = FALSE)
  expect_equal(unname(fit$missing_rates), unname(colMeans(is.na(x))))
  expect_output(print(fit), sprintf("%.1f%% of the answers missing", 100 * mean(is.na(x))), fixed = TRUE)
  full <- simulate(fit, nsim = 4000, seed = 2)
  expect_false(anyNA(full))
  gappy <- simulate(fit, nsim = 4000, seed = 2, missing = TRUE)
  expect_equal(unname(colMeans(is.na(gappy))), unname(fit$missing_rates), tolerance = 0.1)
  # The answers left are those of the full draw.
  kept <- !is.na(as.matrix(gappy))
  expect_identical(as.matrix(gappy)[kept], as.matrix(full)[kept])
  expect_error(simulate(fit, missing = NA), "missing must be TRUE or FALSE")
})

test_that("the internal entries take missing cells only when told, the specified ones never", {
  x <- matrix(c(1, 2, 1, 2, 0, 1, 2, 2, 1, 1, NA, 2), 6, 2)
  zero_only <- x
  zero_only[5, 2] <- 1
  expect_error(.Call("zelkora_fit", x, c(2, 2), 1L, c(0, 1), 0L, 1L, 1e-6, 10L, NULL, FALSE, PACKAGE = "Zelkora"),
               "^data: column 2 holds a missing value \\(row 5\\)$")
  expect_error(.Call("zelkora_fit", zero_only, c(2, 2), 1L, c(0, 1), 0L, 1L, 1e-6, 10L, NULL, NULL, PACKAGE = "Zelkora"),
               "^data: column 1 holds code 0")
  expect_error(.Call("zelkora_fit", x, c(2, 2), 1L, c(0, 1), 0L, 1L, 1e-6, 10L, NULL, NA, PACKAGE = "Zelkora"),
               "missing must be TRUE, FALSE or NULL")
  r <- .Call("zelkora_fit", x, c(2, 2), 1L, c(0, 1), 0L, 1L, 1e-6, 10L, NULL, TRUE, PACKAGE = "Zelkora")
  expect_true(is.finite(r$likelihood))
  expect_error(.Call("RUVivudazodiz_seeded", x, c(2, 2), 1L, c(0, 1), 0L, 1L, 1L, PACKAGE = "Zelkora"),
               "^data: column 2 holds a missing value \\(row 5\\)$")
  expect_error(.Call("RUVivudazodiz_seeded", zero_only, c(2, 2), 1L, c(0, 1), 0L, 1L, 1L, PACKAGE = "Zelkora"),
               "^data: column 1 holds code 0")
  # Codes above the levels stay refused with missing answers allowed.
  x[2, 1] <- 3
  expect_error(.Call("zelkora_fit", x, c(2, 2), 1L, c(0, 1), 0L, 1L, 1e-6, 10L, NULL, TRUE, PACKAGE = "Zelkora"),
               "holds code 3")
})

test_that("the memory check counts the distinct rows with their gaps", {
  full <- zk_pair_data(300, 4)
  x <- remove_at_random(full, 0.3, 8)
  codes <- vapply(x, function(v) ifelse(is.na(v), 0L, as.integer(v)), integer(nrow(x)))
  profiles <- nrow(unique(codes))
  expect_gt(profiles, nrow(unique(vapply(full, as.integer, integer(300)))))
  est <- Zelkora:::check_memory(profiles, 4L, 3L, 0:3)
  withr::local_options(Zelkora.memory_limit = est[["estimate"]] / 2)
  expect_error(zelkora(x, nbcluster = 3, nb_iter_stop = 2, seed = 1, progress = FALSE, threads = 1),
               paste0("about .* of memory \\(", profiles, " distinct rows, 4 variables, nbcluster 3"))
})
