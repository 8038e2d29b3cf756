# How well a fit reproduces the table of response patterns: the likelihood
# ratio and Pearson statistics against the saturated model of the pattern
# table, their degrees of freedom, and the observed against the expected
# count of every observed pattern.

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
  if (!inherits(object, "zelkora")) stop_arg("object must be a fit of zelkora()")
  f <- pick_fit(object, nbcluster)
  pat <- object$patterns
  if (is.null(pat) || is.null(pat$codes))
    stop_arg("object holds no table of patterns (a fit made by an earlier version): fit it again")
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
