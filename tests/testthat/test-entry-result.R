# The result list of the entry points: its shape, its names, the order of the
# distinct rows, and its values recomputed in R from the returned parameters.

entry_seeded <- function(x, modalities, nbcluster, sigma_init, nb_restart, nb_iter_stop, seed) {
  .Call("RUVivudazodiz_seeded", x, modalities, nbcluster, sigma_init, nb_restart, nb_iter_stop, seed,
        PACKAGE = "Zelkora")
}

# 0-based index of the distinct row of every individual, distinct rows being
# numbered in the order in which they first appear.
first_appearance_index <- function(x) {
  key <- apply(x, 1, paste, collapse = ",")
  as.numeric(match(key, unique(key)) - 1)
}

# Probability of one data row in class k, block by block, from the list.
class_probability <- function(row, sigma_k, par, k, modalities) {
  f <- 1
  for (b in seq_len(max(sigma_k) + 1) - 1) {
    vars <- which(sigma_k == b)
    if (length(vars) == 0) next
    alpha <- par$alpha[[k]][[b + 1]]
    codes <- row[vars]
    indep <- prod(vapply(seq_along(vars), function(j) alpha[[j]][codes[j]], 0))
    if (length(vars) == 1) {
      f <- f * indep
    } else {
      rho <- par$rho[[k]][b + 1]
      path <- par$delta[[k]][[b + 1]][[codes[1]]]
      on_path <- all(codes - 1 == path)
      f <- f * ((1 - rho) * indep + rho * par$tau[[k]][[b + 1]][codes[1]] * on_path)
    }
  }
  f
}

# Joint probabilities of the distinct rows (in order of first appearance) and
# of every class, recomputed from the returned structure and parameters.
recomputed_joint <- function(r, x, modalities) {
  profiles <- unique(x)
  K <- nrow(r$sigma)
  out <- matrix(0, nrow(profiles), K)
  for (i in seq_len(nrow(profiles))) {
    for (k in seq_len(K)) {
      out[i, k] <- r$parameters$proportions[k] *
        class_probability(profiles[i, ], r$sigma[k, ], r$parameters, k, modalities)
    }
  }
  out
}

# Log-likelihood summed over the individuals one by one.
recomputed_loglik <- function(r, x, modalities) {
  K <- nrow(r$sigma)
  sum(vapply(seq_len(nrow(x)), function(i) {
    log(sum(vapply(seq_len(K), function(k) {
      r$parameters$proportions[k] * class_probability(x[i, ], r$sigma[k, ], r$parameters, k, modalities)
    }, 0)))
  }, 0))
}

# Number of free parameters of a structure.
count_parameters <- function(sigma, modalities) {
  total <- nrow(sigma) - 1
  for (k in seq_len(nrow(sigma))) {
    for (b in unique(sigma[k, ])) {
      m <- modalities[which(sigma[k, ] == b)]
      total <- total + if (length(m) == 1) {
        m - 1
      } else if (length(m) == 2 && m[2] == 2) {
        sum(m - 1) + m[1] - 1
      } else {
        sum(m - 1) + m[1]
      }
    }
  }
  total
}

# Every property of the list that follows from the data and the structure
# that the list itself reports; returns the properties that do not hold.
result_shape_problems <- function(r, x, modalities, nbcluster) {
  problems <- character(0)
  need <- function(ok, what) if (!isTRUE(ok)) problems <<- c(problems, what)
  K <- as.integer(nbcluster)
  d <- ncol(x)
  need(is.list(r) && identical(names(attributes(r)), "names"), "a plain named list")
  need(identical(names(r), c("sigma", "bic", "likelihood", "probapost", "partition", "nbcluster", "parameters")),
       "names of the list")
  need(is.matrix(r$sigma) && is.double(r$sigma) && identical(dim(r$sigma), c(K, d)), "sigma: K x d doubles")
  need(all(r$sigma >= 0 & r$sigma == round(r$sigma)), "sigma: labels are whole numbers >= 0")
  for (el in c("bic", "likelihood")) {
    need(is.double(r[[el]]) && length(r[[el]]) == 1 && is.finite(r[[el]]), paste(el, ": one finite double"))
  }
  need(is.matrix(r$probapost) && is.double(r$probapost) && identical(dim(r$probapost), c(nrow(unique(x)), K)),
       "probapost: distinct rows x K doubles")
  need(all(r$probapost >= 0 & r$probapost <= 1), "probapost: probabilities")
  need(identical(r$partition, first_appearance_index(x)), "partition: distinct rows by first appearance")
  need(identical(r$nbcluster, nbcluster), "nbcluster: the argument itself")

  par <- r$parameters
  need(identical(names(par), c("tau", "rho", "delta", "alpha", "proportions")), "names of parameters")
  need(is.double(par$proportions) && length(par$proportions) == K && all(par$proportions >= 0) &&
         abs(sum(par$proportions) - 1) < 1e-12, "proportions: K probabilities summing to 1")
  for (s in c("tau", "rho", "delta", "alpha")) need(length(par[[s]]) == K, paste(s, ": one entry per class"))
  if (length(problems) > 0) return(problems)
  for (k in seq_len(K)) {
    B <- max(r$sigma[k, ])
    need(is.list(par$tau[[k]]) && length(par$tau[[k]]) == B + 1, sprintf("tau of class %d: B + 1 entries", k - 1))
    need(is.double(par$rho[[k]]) && length(par$rho[[k]]) == B + 1, sprintf("rho of class %d: B + 1 doubles", k - 1))
    need(is.list(par$delta[[k]]) && length(par$delta[[k]]) == B + 1, sprintf("delta of class %d: B + 1 entries", k - 1))
    need(is.list(par$alpha[[k]]) && length(par$alpha[[k]]) == B + 1, sprintf("alpha of class %d: B + 1 entries", k - 1))
    if (length(problems) > 0) return(problems)
    for (b in 0:B) {
      vars <- which(r$sigma[k, ] == b)
      q <- length(vars)
      m <- as.integer(modalities[vars])
      where <- sprintf("class %d, label %d (%d variables): ", k - 1, b, q)
      tau <- par$tau[[k]][[b + 1]]
      rho <- par$rho[[k]][b + 1]
      delta <- par$delta[[k]][[b + 1]]
      alpha <- par$alpha[[k]][[b + 1]]
      if (q == 0) {
        need(identical(alpha, list()), paste0(where, "alpha is an empty list"))
      } else {
        need(is.list(alpha) && identical(lengths(alpha), m), paste0(where, "alpha has one vector per variable"))
        need(all(vapply(alpha, function(a) is.double(a) && all(a >= 0) && abs(sum(a) - 1) < 1e-9, TRUE)),
             paste0(where, "alpha vectors are probabilities"))
      }
      if (q <= 1) {
        need(identical(tau, numeric(0)), paste0(where, "tau is an empty numeric vector"))
        need(identical(rho, 0), paste0(where, "rho is 0"))
        need(identical(delta, list()), paste0(where, "delta is an empty list"))
      } else {
        need(is.double(tau) && length(tau) == m[1] && all(tau >= 0) && abs(sum(tau) - 1) < 1e-9,
             paste0(where, "tau is a probability vector over the first variable"))
        need(is.double(rho) && rho >= 0 && rho <= 1, paste0(where, "rho in [0, 1]"))
        need(is.list(delta) && length(delta) == m[1], paste0(where, "delta has one path per first modality"))
        for (h in seq_along(delta)) {
          path <- delta[[h]]
          need(is.double(path) && length(path) == q && identical(path[1], h - 1) &&
                 all(path == round(path) & path >= 0 & path <= m - 1),
               paste0(where, "delta path ", h - 1, " starts with its index and stays in the modalities"))
        }
      }
    }
  }
  problems
}

expect_result_shape <- function(r, x, modalities, nbcluster, label = "result") {
  expect_identical(result_shape_problems(r, x, modalities, nbcluster), character(0), label = label)
}

# Differences between the values of the list and the same values recomputed
# from its structure and parameters.
value_problems <- function(r, x, modalities, tolerance = 1e-10) {
  problems <- character(0)
  compare <- function(what, got, expected) {
    same <- all.equal(got, expected, tolerance = tolerance, check.attributes = FALSE)
    if (!isTRUE(same)) problems <<- c(problems, paste0(what, ": ", paste(same, collapse = "; ")))
  }
  compare("probapost", r$probapost, recomputed_joint(r, x, modalities))
  loglik <- recomputed_loglik(r, x, modalities)
  compare("likelihood", r$likelihood, loglik)
  compare("bic", r$bic, loglik - 0.5 * count_parameters(r$sigma, modalities) * log(nrow(x)))
  problems
}

expect_values_recomputed <- function(r, x, modalities, label = "result") {
  expect_identical(value_problems(r, x, modalities), character(0), label = label)
}

# Three variables with 2, 3 and 2 modalities; in class 1 the last two are
# tied by a correspondence, in class 2 all three are independent.
three_vars <- local({
  classes <- list(
    list(list(vars = 1, alpha = list(c(0.8, 0.2))),
         list(vars = 2:3, rho = 0.7, tau = c(0.5, 0.3, 0.2), delta = rbind(0:2, c(1, 0, 1)),
              alpha = list(c(0.3, 0.3, 0.4), c(0.5, 0.5)))),
    list(list(vars = 1, alpha = list(c(0.2, 0.8))), list(vars = 2, alpha = list(c(0.1, 0.2, 0.7))),
         list(vars = 3, alpha = list(c(0.6, 0.4)))))
  with_rng_seed(20240601, simulate_block_mixture(80, c(0.5, 0.5), classes, c(2, 3, 2))$data)
})
# Five variables with 3, 3, 2, 4, 3 modalities: in class 1 a block of three
# and a block of two dependent variables, in class 2 all independent.
five_vars <- local({
  classes <- list(
    list(list(vars = 1:3, rho = 0.6, tau = c(0.4, 0.3, 0.3), delta = rbind(0:2, c(2, 0, 1), c(0, 1, 1)),
              alpha = list(rep(1 / 3, 3), rep(1 / 3, 3), c(0.5, 0.5))),
         list(vars = 4:5, rho = 0.5, tau = c(0.25, 0.25, 0.25, 0.25), delta = rbind(0:3, c(2, 1, 0, 0)),
              alpha = list(rep(0.25, 4), rep(1 / 3, 3)))),
    lapply(1:5, function(v) list(vars = v, alpha = list(rep(1, c(3, 3, 2, 4, 3)[v]) / c(3, 3, 2, 4, 3)[v]))))
  with_rng_seed(20240602, simulate_block_mixture(150, c(0.6, 0.4), classes, c(3, 3, 2, 4, 3))$data)
})
m3 <- c(2, 3, 2)
m5 <- c(3, 3, 2, 4, 3)

test_that("the parameter count follows the worked example", {
  # class 0: one block of two variables (3 and 2 modalities); class 1: two
  # one-variable blocks: 1 + (2 + 1 + 3 - 1) + (2 + 1)
  expect_identical(count_parameters(rbind(c(0, 0), c(0, 1)), c(3, 2)), 9)
  expect_identical(count_parameters(rbind(c(0, 0, 0)), c(2, 2, 2)), 1 + 1 + 1 + 2)
  expect_identical(count_parameters(rbind(c(0, 0)), c(3, 3)), 2 + 2 + 3)
})

test_that("the checks of the list reject damaged lists", {
  r <- entry_seeded(three_vars, m3, 2, c(0, 2, 2), 0, 0, 9)
  expect_identical(result_shape_problems(r, three_vars, m3, 2), character(0))
  expect_identical(value_problems(r, three_vars, m3), character(0))
  damage <- list(
    "rows of probapost swapped" = function(r) { r$probapost[1:2, ] <- r$probapost[2:1, ]; r },
    "partition of classes" = function(r) { r$partition <- r$partition + 1; r },
    "names in another order" = function(r) r[c(2, 1, 3:7)],
    "sigma stored as integers" = function(r) { storage.mode(r$sigma) <- "integer"; r },
    "nbcluster converted" = function(r) { r$nbcluster <- 2L; r },
    "empty label with a tau" = function(r) { r$parameters$tau[[1]][[2]] <- 1; r },
    "empty label with NULL alpha" = function(r) { r$parameters$alpha[[2]][2] <- list(NULL); r },
    "singleton with tiny rho" = function(r) { r$parameters$rho[[1]][1] <- 1e-300; r },
    "delta path not starting at its index" = function(r) { r$parameters$delta[[2]][[3]][[2]][1] <- 0; r },
    "delta path outside the modalities" = function(r) { r$parameters$delta[[2]][[3]][[1]][2] <- 2; r },
    "delta path missing" = function(r) { r$parameters$delta[[1]][[3]][[3]] <- NULL; r },
    "rho of the pair changed" = function(r) { r$parameters$rho[[1]][3] <- r$parameters$rho[[1]][3] / 2; r },
    "proportions swapped" = function(r) { r$parameters$proportions <- rev(r$parameters$proportions); r },
    "likelihood over distinct rows" = function(r) {
      r$likelihood <- sum(log(rowSums(r$probapost))); r
    },
    "one parameter too many" = function(r) { r$bic <- r$bic - 0.5 * log(nrow(three_vars)); r }
  )
  for (name in names(damage)) {
    bad <- damage[[name]](r)
    found <- c(tryCatch(result_shape_problems(bad, three_vars, m3, 2), error = function(e) "error"),
               tryCatch(value_problems(bad, three_vars, m3), error = function(e) "error"))
    expect_true(length(found) > 0, label = name)
  }
})

test_that("the initial structures of a table give lists of the right shape and values", {
  structures <- list(
    list(name = "label gap and a block of two", x = three_vars, m = m3, s = c(0, 2, 2)),
    list(name = "all singletons", x = three_vars, m = m3, s = c(0, 1, 2)),
    list(name = "labels from 1 with a gap", x = three_vars, m = m3, s = c(3, 1, 3)),
    list(name = "one block of three", x = three_vars, m = m3, s = c(0, 0, 0)),
    list(name = "three-variable and two-variable blocks", x = five_vars, m = m5, s = c(1, 1, 1, 0, 0)),
    list(name = "pair without reduction, gap", x = five_vars, m = m5, s = c(4, 1, 1, 4, 0))
  )
  for (st in structures) {
    r <- entry_seeded(st$x, st$m, 2L, st$s, 0L, 0L, 5L)
    expect_identical(r$sigma, rbind(st$s, st$s, deparse.level = 0), label = st$name)
    expect_result_shape(r, st$x, st$m, 2L, label = st$name)
    expect_values_recomputed(r, st$x, st$m, label = st$name)
  }
})

test_that("the label gap, the singletons and the block of two have the advertised entries", {
  r <- entry_seeded(three_vars, m3, 2, c(0, 2, 2), 0, 0, 9)
  for (k in 1:2) {
    expect_identical(r$parameters$tau[[k]][[2]], numeric(0))
    expect_identical(r$parameters$rho[[k]][1:2], c(0, 0))
    expect_identical(r$parameters$delta[[k]][1:2], list(list(), list()))
    expect_identical(r$parameters$alpha[[k]][[2]], list())
    expect_length(r$parameters$alpha[[k]][[1]], 1)
    pair <- r$parameters$delta[[k]][[3]]
    expect_length(pair, 3)
    expect_identical(vapply(pair, `[`, 0, 1), c(0, 1, 2))
    expect_identical(lengths(pair), c(2L, 2L, 2L))
  }
  single <- entry_seeded(three_vars, m3, 2, c(0, 1, 2), 0, 0, 9)
  for (k in 1:2) {
    expect_identical(single$parameters$tau[[k]], list(numeric(0), numeric(0), numeric(0)))
    expect_identical(single$parameters$rho[[k]], c(0, 0, 0))
    expect_identical(single$parameters$delta[[k]], list(list(), list(), list()))
    expect_identical(lengths(single$parameters$alpha[[k]]), c(1L, 1L, 1L))
  }
})

test_that("searched structures keep the shape and the values of the list", {
  has_singleton_class <- has_gap_class <- logical(0)
  for (seed in 1:20) {
    r <- entry_seeded(three_vars, m3, 2L, c(0, 2, 2), 0L, 4L, seed)
    expect_result_shape(r, three_vars, m3, 2L, label = paste("seed", seed))
    expect_values_recomputed(r, three_vars, m3, label = paste("seed", seed))
    rows <- split(r$sigma, row(r$sigma))
    has_singleton_class[seed] <- any(vapply(rows, function(s) !anyDuplicated(s), TRUE))
    has_gap_class[seed] <- any(vapply(rows, function(s) any(!(0:max(s) %in% s)), TRUE))
  }
  # among the lists checked is one with a class made of singletons and a
  # class with an unused label below its largest one
  expect_true(any(has_singleton_class & has_gap_class))
  for (seed in 1:3) {
    r <- entry_seeded(five_vars, m5, 2L, c(0, 0, 0, 0, 0), 1L, 4L, seed)
    expect_result_shape(r, five_vars, m5, 2L, label = paste("five variables, seed", seed))
    expect_values_recomputed(r, five_vars, m5, label = paste("five variables, seed", seed))
  }
})

test_that("one class of singletons gives the product of the observed frequencies", {
  x <- rbind(c(3, 1), c(1, 2), c(3, 1), c(2, 2), c(3, 2), c(1, 2))
  r <- entry_seeded(x, c(3, 2), 1L, c(0, 1), 0L, 0L, 2L)
  expect_identical(r$partition, c(0, 1, 0, 2, 3, 1))
  expect_identical(r$sigma, matrix(c(0, 1), 1))
  # first variable: codes 1, 2, 3 with frequencies 2/6, 1/6, 3/6;
  # second variable: codes 1, 2 with frequencies 2/6, 4/6
  joint <- c(3 / 6 * 2 / 6, 2 / 6 * 4 / 6, 1 / 6 * 4 / 6, 3 / 6 * 4 / 6)
  expect_equal(r$probapost, matrix(joint, ncol = 1), tolerance = 1e-12)
  loglik <- 2 * log(1 / 6) + 2 * log(2 / 9) + log(1 / 9) + log(1 / 3)
  expect_equal(r$likelihood, loglik, tolerance = 1e-12)
  expect_equal(r$bic, loglik - 0.5 * 3 * log(6), tolerance = 1e-12)
  expect_equal(r$parameters$proportions, 1, tolerance = 1e-15)
  expect_equal(r$parameters$alpha[[1]], list(list(c(2, 1, 3) / 6), list(c(2, 4) / 6)), tolerance = 1e-12)
})

test_that("identical rows share one row of probapost in order of first appearance", {
  x <- rbind(c(2, 3, 1), c(1, 1, 2), c(2, 3, 1), c(3, 2, 2), c(1, 1, 2), c(2, 3, 1), c(1, 2, 1))
  r <- entry_seeded(x, c(3, 3, 2), 2L, c(0, 0, 1), 0L, 2L, 4L)
  expect_identical(r$partition, c(0, 1, 0, 2, 1, 0, 3))
  expect_identical(nrow(r$probapost), 4L)
  expect_values_recomputed(r, x, c(3, 3, 2))
  all_same <- entry_seeded(x[c(1, 1, 1), ], c(3, 3, 2), 1L, c(0, 1, 2), 0L, 2L, 4L)
  expect_identical(all_same$partition, c(0, 0, 0))
  expect_equal(all_same$probapost, matrix(1, 1, 1), tolerance = 1e-12)
  expect_equal(all_same$likelihood, 0, tolerance = 1e-12)
})

test_that("the seed fixes the whole list and different seeds give different lists", {
  a <- entry_seeded(five_vars, m5, 2L, c(0, 1, 2, 3, 4), 1L, 3L, 123L)
  b <- entry_seeded(five_vars, m5, 2L, c(0, 1, 2, 3, 4), 1L, 3L, 123L)
  expect_identical(a, b)
  others <- lapply(c(124L, 125L, 126L), function(s) entry_seeded(five_vars, m5, 2L, c(0, 1, 2, 3, 4), 1L, 3L, s))
  all_lists <- c(list(a), others)
  for (i in 1:3) for (j in (i + 1):4) {
    expect_false(identical(all_lists[[i]], all_lists[[j]]), label = sprintf("seeds %d and %d", i, j))
  }
})

test_that("the plain entry seeds with the calendar second", {
  args <- list(three_vars, m3, 2L, c(0, 2, 2), 0L, 2L)
  # The clock the core reads (the C library's time()) may lag the precise
  # clock of Sys.time() by a tick around a second's turn: start well inside
  # a second so that both read the same second.
  for (attempt in 1:5) {
    while ((as.numeric(Sys.time()) %% 1) < 0.1 || (as.numeric(Sys.time()) %% 1) > 0.5) Sys.sleep(0.02)
    before <- floor(as.numeric(Sys.time()))
    plain <- do.call(.Call, c(list("RUVivudazodiz"), args, list(PACKAGE = "Zelkora")))
    plain2 <- do.call(.Call, c(list("RUVivudazodiz"), args, list(PACKAGE = "Zelkora")))
    after <- floor(as.numeric(Sys.time()))
    if (before == after) break
  }
  skip_if(before != after, "the calls never fitted in one calendar second")
  expect_identical(plain, plain2)
  seeded <- do.call(entry_seeded, c(args, list(before)))
  expect_identical(plain, seeded)
})

test_that("a stopping patience of 0 or less returns the initial structure with its fit", {
  s <- c(1, 0, 1, 3, 3)
  init <- entry_seeded(five_vars, m5, 2L, s, 0L, 0L, 31L)
  expect_identical(init$sigma, rbind(s, s, deparse.level = 0))
  for (stop in list(-1L, -50, 0.5)) {
    expect_identical(entry_seeded(five_vars, m5, 2L, s, 0L, stop, 31L), init, label = paste("patience", stop))
  }
  # the search starts from the same initial fit and keeps the best it meets
  searched <- entry_seeded(five_vars, m5, 2L, s, 0L, 5L, 31L)
  expect_gte(searched$bic, init$bic)
  if (searched$bic == init$bic) expect_identical(searched$sigma, init$sigma)
  # with restarts too, every run returns the initial structure
  restarted <- entry_seeded(five_vars, m5, 2L, s, 3L, 0L, 31L)
  expect_identical(restarted$sigma, init$sigma)
  expect_gte(restarted$bic, init$bic)
})

test_that("nb_restart of 0 or less makes one run and restarts keep the best run", {
  s <- c(0, 1, 2, 3, 4)
  one <- entry_seeded(five_vars, m5, 2L, s, 0L, 3L, 77L)
  for (nr in list(-1L, -100, 0.9)) {
    expect_identical(entry_seeded(five_vars, m5, 2L, s, nr, 3L, 77L), one, label = paste("nb_restart", nr))
  }
  gained <- logical(0)
  for (seed in 1:6) {
    single <- entry_seeded(five_vars, m5, 2L, s, 0L, 3L, seed)
    several <- entry_seeded(five_vars, m5, 2L, s, 3L, 3L, seed)
    expect_gte(several$bic, single$bic)
    # the first run is the same in both calls; it stays unless beaten
    if (several$bic == single$bic) expect_identical(several, single)
    gained[seed] <- several$bic > single$bic
  }
  expect_true(any(gained))
})
