# Data so wide that the class densities of a row lie far below the range of
# doubles: the fit stays finite, its log-likelihood is that of its own
# parameters computed on the log scale, and the classes are found.

# Two classes of 50 rows: class 1 takes level 1, class 2 the last level of
# every variable, except for a share `noise` of cells drawn at random.
wide_data <- function(d, m, noise, seed) {
  set.seed(seed)
  cl <- rep(1:2, each = 50)
  x <- rbind(rep(1L, d), rep(m, d))[cl, ]
  flip <- matrix(stats::runif(100 * d) < noise, 100, d)
  x[flip] <- sample.int(m, sum(flip), replace = TRUE)
  df <- as.data.frame(lapply(seq_len(d), function(j) factor(x[, j], levels = seq_len(m))))
  names(df) <- paste0("v", seq_len(d))
  list(data = df, class = cl)
}

# ln sum_k pi_k f_k(x_i) over the rows, from the fields a user sees, every
# product taken as a sum of logarithms.
log_space_loglik <- function(fit, data) {
  data <- as.data.frame(lapply(data, as.character), stringsAsFactors = FALSE)
  K <- length(fit$proportions)
  lj <- matrix(0, nrow(data), K)
  for (k in seq_len(K)) {
    l <- rep(log(fit$proportions[[k]]), nrow(data))
    for (blk in fit$blocks[[k]]) {
      v <- blk$variables
      ind <- rep(if (blk$rho > 0) log1p(-blk$rho) else 0, nrow(data))
      for (j in v) ind <- ind + log(blk$alpha[[j]][data[[j]]])
      if (!is.null(blk$delta) && blk$rho > 0) {
        h <- match(data[[v[1]]], as.character(blk$delta[[v[1]]]))
        on <- Reduce(`&`, lapply(v, function(j) data[[j]] == as.character(blk$delta[[j]][h])))
        dep <- ifelse(on, log(blk$rho) + log(blk$tau[data[[v[1]]]]), -Inf)
        top <- pmax(ind, dep)
        ind <- top + log(exp(ind - top) + exp(dep - top))
      }
      l <- l + ind
    }
    lj[, k] <- l
  }
  top <- apply(lj, 1, max)
  sum(top + log(rowSums(exp(lj - top))))
}

test_that("wide data give finite fits equal to their log-scale likelihood and find the two classes", {
  cases <- list(list(d = 1100, m = 2, noise = 0.05), list(d = 1000, m = 5, noise = 0.3),
                list(d = 5000, m = 3, noise = 0.2))
  for (cs in cases) {
    w <- wide_data(cs$d, cs$m, cs$noise, seed = cs$d)
    what <- sprintf("d = %d, %d levels", cs$d, cs$m)
    # 100 individuals: the two classes have more free parameters, which is
    # said.
    expect_warning(fit <- suppressMessages(zelkora(w$data, 1:2, nb_restart = 0, nb_iter_stop = 0, seed = 1)),
                   "free parameters for 100 individuals", class = "zelkora_warning_size")
    expect_true(all(is.finite(fit$criteria$loglik)), info = what)
    expect_identical(fit$nbcluster, 2L, info = what)
    expect_equal(fit$loglik, log_space_loglik(fit, w$data), tolerance = 1e-8, info = what)
    expect_identical(sort(as.vector(table(fit$classification, w$class))), c(0L, 0L, 50L, 50L), info = what)
    expect_true(all(abs(rowSums(fit$posterior) - 1) < 1e-12), info = what)
    expect_true(all(fit$criteria$converged), info = what)
  }
})

test_that("a search over wide data keeps finite criteria, also without polishing", {
  # 250 variables of 20 levels: a row's density under a random start is
  # near 0.05^250, below even the subnormal doubles, while the search (whose
  # length grows with the square of the number of variables) stays short.
  w <- wide_data(250, 20, 0.05, seed = 3)
  fit <- suppressWarnings(classes = "zelkora_warning_size",
                          suppressMessages(zelkora(w$data, 1:2, nb_restart = 0, nb_iter_stop = 1, seed = 2,
                                                   polish = FALSE)))
  expect_true(all(is.finite(fit$criteria$bic)))
  expect_true(all(is.finite(fit$criteria$search_bic)))
  expect_identical(fit$nbcluster, 2L)
  expect_equal(fit$loglik, log_space_loglik(fit, w$data), tolerance = 1e-8)
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(fit))
})

test_that("the polishing warning says what happened", {
  msg <- function(...) Zelkora:::polish_problem(2, list(...), tol = 1e-6, maxit = 10)
  expect_null(msg(converged = TRUE, iterations = 3, loglik = c(-10, -9, -9)))
  # Cut at polish_maxit with gains halving: what is left (2e-5) moves no BIC.
  expect_null(msg(converged = FALSE, iterations = 10, loglik = -9 - 0.02 * 0.5^(0:10)))
  expect_match(msg(converged = FALSE, iterations = 10, loglik = c(-10, seq(-9, -8, length.out = 10))),
               "reached polish_maxit = 10 iterations while the log-likelihood still rose by 0.111 .*increase polish_maxit$")
  cases <- list(list(-Inf, "is -Inf, as some individuals have probability zero under every class"),
                list(NaN, "is not a number"))
  for (cs in cases) {
    m <- msg(converged = FALSE, iterations = 1, loglik = c(-10, cs[[1]]))
    expect_match(m, cs[[2]], fixed = TRUE)
    expect_match(m, "more iterations cannot help$")
    expect_false(grepl("increase polish_maxit", m))
  }
})
