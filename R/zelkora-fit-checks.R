# How well a fit reproduces the table of response patterns: the likelihood
# ratio and Pearson statistics against the saturated model of the pattern
# table, their degrees of freedom, and the observed against the expected
# count of every observed pattern.

# The distinct rows of a fit and their counts, which the checks below
# compare with it.
fit_patterns <- function(object) {
  if (!inherits(object, "zelkora")) stop_arg("object must be a fit of zelkora()")
  pat <- object$patterns
  if (is.null(pat) || is.null(pat$codes))
    stop_arg("object holds no table of patterns (a fit made by an earlier version): fit it again")
  pat
}

#' Goodness of fit to the table of response patterns
#'
#' Compares the observed count of every response pattern with the count the
#' fit expects, \eqn{E = N P(x)}, as latent class software reports it:
#' the likelihood ratio statistic \eqn{G^2 = 2 \sum O \log(O / E)} over the
#' observed patterns, and Pearson's \eqn{X^2 = \sum (O - E)^2 / E} over the
#' observed patterns plus \eqn{N - \sum E}, the expected count of the
#' patterns never observed (the definitions of poLCA). The degrees of
#' freedom are the cells of the table minus 1 minus the free parameters,
#' floored at 0 (`df_negative` says when they were negative: the model has
#' more parameters than the table has free cells).
#'
#' A chi-squared reference holds only when the expected counts are not too
#' small: when more than a fifth of the cells expect fewer than 5
#' individuals (or the table has more than 100000 cells), the table is
#' flagged as sparse and no p-value is given.
#'
#' With missing answers, the statistics are those of the complete patterns
#' (their individuals as N), which the result says (`complete_only`).
#'
#' @param object an object of class `"zelkora"`.
#' @param nbcluster `NULL` for the selected model, or one of the numbers of
#'   classes fitted, for the best fit of that K.
#' @return An object of class `"zelkora_gof"`, a list with `G2`, `X2`, `df`,
#'   `df_negative`, `p_G2` and `p_X2` (`NA` when sparse or without degrees
#'   of freedom), `cells` (the number of cells of the table), `nb_param`,
#'   `N`, `small_share` (the share of cells expecting fewer than 5, `NA` for
#'   a table too large to list), `sparse`, `complete_only` and `patterns`: a
#'   data frame of every observed complete pattern (one column per variable,
#'   with its levels) with its `observed` and `expected` count.
#' @examples
#' data(carcinoma)
#' lc <- zelkora(carcinoma, 3, sigma_init = 1:7, nb_iter_stop = 0, seed = 1)
#' goodness_of_fit(lc)
#' @md
#' @export
goodness_of_fit <- function(object, nbcluster = NULL) {
  pat <- fit_patterns(object)
  f <- pick_fit(object, nbcluster)
  codes <- pat$codes
  counts <- if (is.null(pat$counts)) rep(1, nrow(codes)) else pat$counts
  complete <- rowSums(codes == 0) == 0 & counts > 0
  codes <- codes[complete, , drop = FALSE]
  O <- counts[complete]
  N <- sum(O)
  log_p <- function(x) {
    lj <- log_joint(f$model, x)
    top <- apply(lj, 1, max)
    top + log(rowSums(exp(lj - top)))
  }
  E <- N * exp(log_p(codes))
  m <- lengths(object$levels)
  cells <- prod(as.double(m))
  G2 <- 2 * sum(O * log(O / E))
  X2 <- sum((O - E)^2 / E) + (N - sum(E))
  df_raw <- cells - 1 - f$nb_param
  df <- max(0, df_raw)
  small <- if (cells <= 1e5) {
    all_cells <- as.matrix(expand.grid(lapply(m, seq_len), KEEP.OUT.ATTRS = FALSE))
    mean(N * exp(log_p(all_cells)) < 5)
  } else NA_real_
  sparse <- is.na(small) || small > 0.2
  p_of <- function(stat) if (sparse || df <= 0) NA_real_ else stats::pchisq(stat, df, lower.tail = FALSE)
  shown <- as.data.frame(lapply(seq_along(m), function(j)
    factor(object$levels[[j]][codes[, j]], levels = object$levels[[j]])), col.names = object$variables,
    check.names = FALSE)
  shown$observed <- O
  shown$expected <- E
  structure(list(G2 = G2, X2 = X2, df = df, df_negative = df_raw < 0, p_G2 = p_of(G2), p_X2 = p_of(X2),
                 cells = cells, nb_param = f$nb_param, N = N, small_share = small, sparse = sparse,
                 complete_only = any(!complete), nbcluster = f$nbcluster, patterns = shown),
            class = "zelkora_gof")
}

#' @export
print.zelkora_gof <- function(x, digits = 4L, ...) {
  cat("Goodness of fit of the ", x$nbcluster, "-class fit to the table of ", format(x$cells, big.mark = ","),
      " response patterns (N = ", format(x$N), if (x$complete_only) ", complete patterns only" else "", ")\n",
      sep = "")
  cat("  G2 = ", format(x$G2, digits = digits), ", X2 = ", format(x$X2, digits = digits), ", df = ", x$df,
      if (x$df_negative) " (negative before the floor: more parameters than free cells)" else "", "\n", sep = "")
  if (x$sparse)
    cat("  The table is sparse (", if (is.na(x$small_share)) "too many cells to list" else
      paste0(format(round(100 * x$small_share)), "% of the cells expect fewer than 5"),
      "): no chi-squared p-value\n", sep = "")
  else if (!is.na(x$p_G2))
    cat("  p-values (chi-squared): G2 ", format.pval(x$p_G2, digits = 3), ", X2 ",
        format.pval(x$p_X2, digits = 3), "\n", sep = "")
  invisible(x)
}

#' Bivariate residuals of a fit
#'
#' For every pair of variables, Pearson's \eqn{X^2} of their observed
#' two-way table against the table the fit implies, divided by its degrees
#' of freedom \eqn{(m_j - 1)(m_l - 1)}: the bivariate residual (BVR) of
#' latent class software. The implied table is the model's own, not a
#' simulation: \eqn{N_{jl} \sum_k \pi_k P_k(x_j, x_l)}, where a pair of one
#' block of class k takes the block's joint margin (its independence part
#' and its paths) and a pair of two blocks the product of their margins;
#' \eqn{N_{jl}} counts the individuals who answered both.
#'
#' How to read it: a latent class fit that leaves two variables dependent
#' within classes shows a large residual for that pair (values far above 1,
#' often above 3.84, the 5% point of a chi-squared of one degree of
#' freedom); the block fit that puts them in one block brings it down.
#' Large values left by the selected fit point to dependence that it does
#' not explain.
#'
#' @param object an object of class `"zelkora"`.
#' @param nbcluster `NULL` for the selected model, or one of the numbers of
#'   classes fitted, for the best fit of that K.
#' @return A symmetric matrix of class `"zelkora_bvr"`, one row and column
#'   per variable, `NA` on the diagonal; `plot()` draws it as a heat map of
#'   the pairs.
#' @examples
#' data(gss82)
#' lc <- zelkora(gss82, 2, sigma_init = 1:4, nb_iter_stop = 0, seed = 1)
#' bivariate_residuals(lc)
#' @md
#' @export
bivariate_residuals <- function(object, nbcluster = NULL) {
  pat <- fit_patterns(object)
  f <- pick_fit(object, nbcluster)
  vars <- object$variables
  d <- length(vars)
  m <- lengths(object$levels)
  counts <- if (is.null(pat$counts)) rep(1, nrow(pat$codes)) else pat$counts
  # Per class: the block of every variable, the margin of every variable
  # and the joint margin of a pair of one block.
  where <- lapply(f$blocks, function(bl) {
    at <- integer(d)
    for (b in seq_along(bl)) at[match(bl[[b]]$variables, vars)] <- b
    at
  })
  on_path <- function(blk, v) {
    lv <- object$levels[[v]]
    vapply(seq_along(blk$tau), function(h) match(as.character(blk$delta[[v]][h]), lv), integer(1))
  }
  margin <- function(blk, v) {
    a <- unname(blk$alpha[[v]])
    if (is.null(blk$tau) || !(blk$rho > 0)) return(a)
    dep <- numeric(length(a))
    p <- on_path(blk, v)
    for (h in seq_along(p)) dep[p[h]] <- dep[p[h]] + blk$tau[[h]]
    (1 - blk$rho) * a + blk$rho * dep
  }
  pair_table <- function(k, j, l) {
    bl <- f$blocks[[k]]
    bj <- bl[[where[[k]][j]]]
    bk <- bl[[where[[k]][l]]]
    if (where[[k]][j] != where[[k]][l]) return(outer(margin(bj, vars[j]), margin(bk, vars[l])))
    t <- (1 - bj$rho) * outer(unname(bj$alpha[[vars[j]]]), unname(bj$alpha[[vars[l]]]))
    if (!is.null(bj$tau) && bj$rho > 0) {
      pj <- on_path(bj, vars[j])
      pl <- on_path(bj, vars[l])
      for (h in seq_along(pj)) t[pj[h], pl[h]] <- t[pj[h], pl[h]] + bj$rho * bj$tau[[h]]
    }
    t
  }
  codes <- pat$codes
  out <- matrix(NA_real_, d, d, dimnames = list(vars, vars))
  for (j in seq_len(d - 1L)) for (l in (j + 1L):d) {
    both <- codes[, j] > 0 & codes[, l] > 0
    O <- matrix(0, m[j], m[l])
    if (any(both)) {
      cell <- rowsum(counts[both], codes[both, j] + m[j] * (codes[both, l] - 1L))
      O[as.integer(rownames(cell))] <- cell[, 1]
    }
    P <- Reduce(`+`, lapply(seq_along(f$blocks), function(k) f$proportions[[k]] * pair_table(k, j, l)))
    E <- sum(O) * P
    keep <- E > 0
    out[j, l] <- out[l, j] <- sum((O[keep] - E[keep])^2 / E[keep]) / ((m[j] - 1) * (m[l] - 1))
  }
  structure(out, class = c("zelkora_bvr", "matrix"), nbcluster = f$nbcluster)
}

#' @export
print.zelkora_bvr <- function(x, digits = 3L, ...) {
  cat("Bivariate residuals (X2 / df of each pair's table) of the ", attr(x, "nbcluster"), "-class fit\n", sep = "")
  print(round(unclass(x)[, , drop = FALSE], digits), na.print = "", ...)
  invisible(x)
}

#' @export
plot.zelkora_bvr <- function(x, main = NULL, ...) {
  v <- unclass(x)
  attr(v, "nbcluster") <- NULL
  d <- nrow(v)
  if (is.null(main)) main <- paste0("Bivariate residuals, K = ", attr(x, "nbcluster"))
  top <- max(3.84, max(v, na.rm = TRUE))
  cex <- max(0.3, min(0.9, 30 / d))
  old <- graphics::par(mar = c(2 + 6 * cex, 2 + 6 * cex, 3, 1))
  on.exit(graphics::par(old))
  graphics::image(seq_len(d), seq_len(d), v[, rev(seq_len(d))], zlim = c(0, top), axes = FALSE, xlab = "", ylab = "",
                  col = grDevices::hcl.colors(20, "YlOrRd", rev = TRUE), main = main, ...)
  graphics::axis(1, at = seq_len(d), labels = rownames(v), las = 2, cex.axis = cex, tick = FALSE)
  graphics::axis(2, at = seq_len(d), labels = rev(rownames(v)), las = 1, cex.axis = cex, tick = FALSE)
  graphics::box()
  invisible(x)
}
