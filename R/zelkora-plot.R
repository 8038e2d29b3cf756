#' Plot a Zelkora fit
#'
#' Three views in base graphics:
#' \describe{
#'   \item{`"criteria"`}{the BIC of every run against the number of classes,
#'     searched runs and independence (latent class) runs with their own
#'     symbols, the best of each kind joined by lines and the selected model
#'     circled;}
#'   \item{`"structure"`}{the block structure, classes by variables: the
#'     variables of one block of several variables share a shade, with its
#'     label and `rho` written in the cells; variables alone in their block
#'     are left white;}
#'   \item{`"probabilities"`}{for every class, the probability of every level
#'     of every variable (dependency and independence parts together), as
#'     stacked bars.}
#' }
#'
#' @param x an object of class `"zelkora"`.
#' @param which the view: `"criteria"`, `"structure"` or `"probabilities"`.
#' @param nbcluster `NULL` for the selected model, or one of the numbers of
#'   classes fitted (for `"structure"` and `"probabilities"`).
#' @param ... further graphical arguments passed to the main plotting call.
#' @return `x`, invisibly.
#' @examples
#' data(carcinoma)
#' fit <- zelkora(carcinoma, nbcluster = 1:3, nb_iter_stop = 5, seed = 1)
#' plot(fit, which = "criteria")
#' plot(fit, which = "structure")
#' plot(fit, which = "probabilities")
#' @md
#' @export
plot.zelkora <- function(x, which = c("criteria", "structure", "probabilities"), nbcluster = NULL, ...) {
  which <- match.arg(which)
  switch(which,
         criteria = plot_criteria(x, ...),
         structure = plot_structure(pick_fit(x, nbcluster), x$variables, ...),
         probabilities = plot_probabilities(pick_fit(x, nbcluster), x$variables, x$levels, ...))
  invisible(x)
}

plot_criteria <- function(x, ...) {
  crit <- x$criteria
  ok <- is.finite(crit$bic)
  Ks <- sort(unique(crit$nbcluster))
  graphics::plot(crit$nbcluster[ok], crit$bic[ok], type = "n", xaxt = "n",
                 xlab = "number of classes K", ylab = "BIC (larger is better)",
                 main = "Criteria of every run", ...)
  graphics::axis(1, at = Ks)
  kinds <- c(searched = 19, independence = 2)
  cols <- c(searched = "black", independence = "grey40")
  for (s in names(kinds)) {
    i <- ok & crit$structure == s
    graphics::points(crit$nbcluster[i], crit$bic[i], pch = kinds[[s]], col = cols[[s]])
    best <- vapply(Ks, function(K) {
      b <- crit$bic[i & crit$nbcluster == K]
      if (length(b)) max(b) else NA_real_
    }, numeric(1))
    graphics::lines(Ks, best, lty = if (s == "searched") 1 else 2, col = cols[[s]])
  }
  sel <- crit$selected
  graphics::points(crit$nbcluster[sel], crit$bic[sel], pch = 1, cex = 2.5, col = "red")
  graphics::legend("bottomright", legend = c("searched blocks", "independence (latent class)", "selected"),
                   pch = c(19, 2, 1), lty = c(1, 2, NA), col = c("black", "grey40", "red"), bty = "n")
}

plot_structure <- function(f, variables, ...) {
  K <- nrow(f$sigma)
  d <- ncol(f$sigma)
  # One shade per block of several variables; singletons stay white.
  shade <- matrix(0, K, d)
  labels <- matrix("", K, d)
  next_shade <- 0
  for (k in seq_len(K)) {
    for (b in seq_along(f$blocks[[k]])) {
      blk <- f$blocks[[k]][[b]]
      if (length(blk$variables) < 2L) next
      next_shade <- next_shade + 1
      cols <- match(blk$variables, variables)
      shade[k, cols] <- next_shade
      labels[k, cols] <- sprintf("%d\n%.2f", b, blk$rho)
    }
  }
  palette <- c("white", grDevices::hcl.colors(max(1, next_shade), "Pastel 1"))
  class_labels <- sprintf("class %d (%.2f)", seq_len(K), f$proportions)
  old <- graphics::par(mar = c(2 + 0.65 * max(nchar(variables)), 1 + 0.55 * max(nchar(class_labels)), 3, 1))
  on.exit(graphics::par(old))
  # Class 1 on top.
  graphics::image(x = seq_len(d), y = seq_len(K), z = t(shade[K:1, , drop = FALSE]), col = palette[seq_len(next_shade + 1)],
                  breaks = seq(-0.5, next_shade + 0.5, by = 1), axes = FALSE,
                  xlab = "", ylab = "", main = "Block structure (label and rho of each block)", ...)
  graphics::axis(1, at = seq_len(d), labels = variables, las = 2, tick = FALSE)
  graphics::axis(2, at = K:1, labels = class_labels, las = 1, tick = FALSE)
  graphics::abline(v = seq_len(d + 1) - 0.5, h = seq_len(K + 1) - 0.5, col = "grey70")
  graphics::text(rep(seq_len(d), each = K), rep(K:1, d), labels, cex = 0.8)
  if (next_shade == 0) graphics::mtext("every variable alone in its block", side = 3, line = 0.2, cex = 0.8)
}

plot_probabilities <- function(f, variables, levels, ...) {
  marg <- class_marginals(f$model, levels)
  K <- length(marg)
  top <- max(lengths(levels))
  old <- graphics::par(mfrow = grDevices::n2mfrow(K), mar = c(2 + 0.65 * max(nchar(variables)), 4, 3, 1))
  on.exit(graphics::par(old))
  for (k in seq_len(K)) {
    m <- vapply(marg[[k]], function(p) c(p, rep(0, top - length(p))), numeric(top))
    m <- matrix(m, nrow = top, dimnames = list(NULL, variables))
    at <- graphics::barplot(m, col = grDevices::gray.colors(top, start = 0.95, end = 0.55), las = 2,
                            ylim = c(0, 1), ylab = "probability",
                            main = sprintf("class %d (proportion %.2f)", k, f$proportions[k]), ...)
    # Each segment is labelled with its level where there is room for it.
    for (j in seq_along(variables)) {
      p <- marg[[k]][[j]]
      mid <- cumsum(p) - p / 2
      room <- p > 0.06
      lab <- names(p)
      lab[is.na(lab)] <- "NA"
      graphics::text(rep(at[j], sum(room)), mid[room], lab[room], cex = 0.75)
    }
  }
}
