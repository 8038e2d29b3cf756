# Test helpers: a simulator of the block mixture model and an adjusted Rand
# index, used by the statistical tests of the search.
#
# A class is described by a list of blocks. Each block is a list with
#   vars  : the (1-based) columns it holds, in increasing order;
#   alpha : one probability vector per variable of the block (independence
#           part);
#   rho   : the weight of the dependency part (0 or absent for a block of one
#           variable);
#   tau   : the distribution of the first variable in the dependency part;
#   delta : q x m_1 matrix of 0-based modalities; column h is the path that
#           the dependency part follows when the first variable takes code h;
#           its first row is 0, 1, ..., m_1 - 1.
# Every variable belongs to exactly one block of every class.

simulate_block_mixture <- function(n, proportions, classes, modalities) {
  d <- length(modalities)
  K <- length(proportions)
  stopifnot(length(classes) == K, abs(sum(proportions) - 1) < 1e-12)
  for (cl in classes) {
    all_vars <- sort(unlist(lapply(cl, `[[`, "vars")))
    stopifnot(identical(as.integer(all_vars), seq_len(d)))
    for (bl in cl) {
      q <- length(bl$vars)
      stopifnot(length(bl$alpha) == q, !is.unsorted(bl$vars, strictly = TRUE))
      for (j in seq_len(q)) {
        stopifnot(length(bl$alpha[[j]]) == modalities[bl$vars[j]],
                  abs(sum(bl$alpha[[j]]) - 1) < 1e-12)
      }
      rho <- if (is.null(bl$rho)) 0 else bl$rho
      if (rho > 0) {
        m <- modalities[bl$vars]
        m1 <- m[1]
        stopifnot(q >= 2, !is.unsorted(rev(m)),
                  length(bl$tau) == m1, abs(sum(bl$tau) - 1) < 1e-12,
                  is.matrix(bl$delta), nrow(bl$delta) == q, ncol(bl$delta) == m1,
                  all(bl$delta[1, ] == seq_len(m1) - 1),
                  all(bl$delta >= 0), all(bl$delta < m))
      }
    }
  }
  z <- sample.int(K, n, replace = TRUE, prob = proportions)
  x <- matrix(0L, n, d)
  for (k in seq_len(K)) {
    rows <- which(z == k)
    nk <- length(rows)
    if (nk == 0) next
    for (bl in classes[[k]]) {
      q <- length(bl$vars)
      rho <- if (is.null(bl$rho)) 0 else bl$rho
      dep <- stats::runif(nk) < rho
      for (j in seq_len(q)) {
        v <- bl$vars[j]
        x[rows, v] <- sample.int(modalities[v], nk, replace = TRUE, prob = bl$alpha[[j]])
      }
      if (any(dep)) {
        first <- sample.int(modalities[bl$vars[1]], sum(dep), replace = TRUE, prob = bl$tau)
        for (j in seq_len(q)) x[rows[dep], bl$vars[j]] <- as.integer(bl$delta[j, first] + 1)
      }
    }
  }
  list(data = x, class = z)
}

# Adjusted Rand index of two partitions (Hubert and Arabie).
adjusted_rand_index <- function(a, b) {
  stopifnot(length(a) == length(b))
  tab <- table(a, b)
  pairs <- function(v) sum(v * (v - 1) / 2)
  index <- pairs(tab)
  ra <- pairs(rowSums(tab))
  cb <- pairs(colSums(tab))
  expected <- ra * cb / pairs(length(a))
  maximum <- (ra + cb) / 2
  (index - expected) / (maximum - expected)
}

# Evaluates expr with R's generator seeded, then puts the generator back as
# it was, so that the data a test simulates do not disturb other tests.
with_rng_seed <- function(seed, expr) {
  env <- globalenv()
  old <- if (exists(".Random.seed", envir = env, inherits = FALSE)) get(".Random.seed", envir = env) else NULL
  on.exit(if (is.null(old)) {
    if (exists(".Random.seed", envir = env, inherits = FALSE)) rm(".Random.seed", envir = env)
  } else {
    assign(".Random.seed", old, envir = env)
  })
  set.seed(seed)
  expr
}

# Class of every individual with the largest joint probability in "probapost".
map_classes <- function(result) {
  max.col(result$probapost, ties.method = "first")[result$partition + 1]
}
