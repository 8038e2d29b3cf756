# Helpers of the tests of zelkora() and its methods.

# Joint probabilities pi_k f_k(x_i) recomputed one individual and one block
# at a time from the fields a user sees: blocks by variable name, parameters
# named by level label, correspondences as data frames of levels. Nothing of
# the package's own probability code is used. A missing answer (NA) is left
# out of the independence product, and the dependency part adds the tau of
# every path that agrees with the answers given.
zk_slow_joint <- function(fit, data) {
  data <- as.data.frame(lapply(data, as.character), stringsAsFactors = FALSE)
  K <- length(fit$proportions)
  joint <- matrix(NA_real_, nrow(data), K)
  for (i in seq_len(nrow(data))) {
    for (k in seq_len(K)) {
      p <- fit$proportions[[k]]
      for (blk in fit$blocks[[k]]) {
        x <- vapply(blk$variables, function(v) data[i, v], "")
        indep <- 1 - blk$rho
        for (v in blk$variables) if (!is.na(x[[v]])) indep <- indep * blk$alpha[[v]][[x[[v]]]]
        dep <- 0
        if (!is.null(blk$delta)) {
          seen <- !is.na(x)
          for (h in seq_len(nrow(blk$delta))) {
            path <- vapply(blk$variables, function(v) as.character(blk$delta[[v]][h]), "")
            if (all(path[seen] == x[seen])) dep <- dep + blk$rho * blk$tau[[h]]
          }
        }
        p <- p * (indep + dep)
      }
      joint[i, k] <- p
    }
  }
  joint
}

# Number of free parameters of a structure, counted from the blocks: K - 1
# proportions; per block of one variable m - 1; per block of several
# variables sum(m_j - 1) for the independence part, m_1 for tau and rho
# (m_1 - 1 when the block has two variables and the second has two levels).
zk_count_params <- function(fit, levels) {
  total <- length(fit$proportions) - 1
  for (blocks in fit$blocks) {
    for (blk in blocks) {
      m <- lengths(levels[blk$variables])
      total <- total + sum(m - 1)
      if (length(m) >= 2) total <- total + if (length(m) == 2 && m[2] == 2) m[1] - 1 else m[1]
    }
  }
  total
}

# Labels of a categorical variable drawn with the given probabilities.
zk_draw <- function(n, labels, prob) labels[sample.int(length(labels), n, replace = TRUE, prob = prob)]

# Two classes of 4 variables with 2, 3, 4 and 5 levels (in that column
# order). In class 1, y3 and z4 form a strongly dependent pair: with
# probability 0.8, y3 follows z4 through `zk_pair_map`; otherwise every
# variable is drawn alone. Class 2 draws every variable alone, from
# distributions far from those of class 1.
zk_pair_map <- c(z1 = "yc", z2 = "ya", z3 = "yb", z4 = "yb")
zk_pair_data <- function(n, seed) {
  set.seed(seed)
  lx <- c("x1", "x2"); ly <- c("yc", "ya", "yb"); lz <- c("z1", "z2", "z3", "z4")
  lu <- paste0("u", 1:5)
  cl <- sample.int(2, n, replace = TRUE, prob = c(0.6, 0.4))
  x <- y <- z <- u <- character(n)
  a <- cl == 1
  b <- !a
  x[a] <- zk_draw(sum(a), lx, c(0.9, 0.1))
  z[a] <- zk_draw(sum(a), lz, c(0.4, 0.3, 0.2, 0.1))
  dep <- stats::runif(sum(a)) < 0.8
  y[a] <- ifelse(dep, zk_pair_map[z[a]], zk_draw(sum(a), ly, c(1, 1, 1) / 3))
  u[a] <- zk_draw(sum(a), lu, c(0.5, 0.3, 0.1, 0.05, 0.05))
  x[b] <- zk_draw(sum(b), lx, c(0.1, 0.9))
  y[b] <- zk_draw(sum(b), ly, c(0.1, 0.1, 0.8))
  z[b] <- zk_draw(sum(b), lz, c(0.05, 0.05, 0.1, 0.8))
  u[b] <- zk_draw(sum(b), lu, c(0.05, 0.05, 0.1, 0.3, 0.5))
  data.frame(x2 = factor(x, lx), y3 = factor(y, ly), z4 = factor(z, lz), u5 = factor(u, lu))
}

zk_strip_call <- function(fit) {
  fit$call <- NULL
  fit
}

# Weighted Cramer's V of every pair of columns of a matrix of codes 1 ... m_j,
# written in R as the package first computed it for its informed start: the
# core's association (zelkora_cramer) must give these numbers, to rounding.
cramer_matrix_r <- function(codes, w) {
  d <- ncol(codes)
  v <- matrix(0, d, d)
  W <- sum(w)
  if (!(W > 0) || d < 2L) return(v)
  m <- apply(codes, 2L, max)
  seen <- lapply(seq_len(d), function(j) tabulate(codes[, j], m[j]) > 0)
  gaps <- any(codes == 0)
  for (a in seq_len(d - 1L)) for (b in (a + 1L):d) {
    # With missing answers (code 0), each pair on the rows that answer both.
    both <- if (gaps) codes[, a] > 0 & codes[, b] > 0 else TRUE
    cell <- (codes[both, a] - 1L) * m[b] + codes[both, b]
    tab <- matrix(0, m[b], m[a])
    wb <- if (gaps) w[both] else w
    if (!length(cell) || !(sum(wb) > 0)) next
    Wab <- sum(wb)
    sums <- rowsum(wb, cell, reorder = TRUE)
    tab[as.integer(rownames(sums))] <- sums[, 1]
    # The levels taken by some individual, whatever its weight.
    tab <- t(tab)[seen[[a]], seen[[b]], drop = FALSE]
    q <- min(dim(tab)) - 1L
    if (q < 1L) next
    if (gaps) W <- Wab
    e <- outer(rowSums(tab), colSums(tab)) / W
    v[a, b] <- v[b, a] <- sqrt(sum(ifelse(e > 0, (tab - e)^2 / e, 0)) / (W * q))
  }
  v
}
