#' Plot a Zelkora fit
#'
#' Three views in base graphics:
#' \describe{
#'   \item{`"criteria"`}{the BIC of every run against the number of classes,
#'     searched runs and independence (latent class) runs with their own
#'     symbols, the best of each kind joined by lines, the ICL of the best
#'     fit of every K as a dotted line, and the selected model circled;}
#'   \item{`"structure"`}{the block structure, classes by variables: the
#'     variables of one block of several variables share a shade, with its
#'     number (as in `summary()`) and `rho` written in the cells when they
#'     are large enough;
#'     variables alone in their block are left white;}
#'   \item{`"probabilities"`}{for every class, the probability of every level
#'     of every variable ([response_probabilities()]), as stacked bars, the
#'     levels written in the segments when there is room.}
#' }
#' The views adapt to the number of variables and to the length of their
#' names: labels shrink, then only every second, third, ... variable is
#' named, and names too long for the margins are shortened, so that the
#' plots stay readable from a few to a few hundred variables.
#'
#' @param x an object of class `"zelkora"`.
#' @param which one or more of `"criteria"`, `"structure"` and
#'   `"probabilities"`, drawn one after the other.
#' @param nbcluster `NULL` for the selected model, or one of the numbers of
#'   classes fitted (for `"structure"` and `"probabilities"`).
#' @param ask whether to wait for the user before each new plot, when
#'   several are drawn on an interactive device.
#' @param ... graphical arguments that replace the defaults of the main
#'   plotting call of each view, such as `main`, `xlab`, `ylab`, `cex.main`
#'   or `ylim`. `col` gives the colours: for `"criteria"`, of the searched
#'   runs, the independence runs and the ICL line; for `"structure"`, of the
#'   blocks of several variables; for `"probabilities"`, of the levels (first
#'   level first); recycled as needed.
#' @return `x`, invisibly.
#' @examples
#' data(carcinoma)
#' fit <- zelkora(carcinoma, nbcluster = 1:3, nb_iter_stop = 5, seed = 1)
#' plot(fit, which = "criteria", main = "carcinoma")
#' plot(fit, which = "structure")
#' plot(fit, which = "probabilities", col = c("white", "steelblue"))
#' @md
#' @export
plot.zelkora <- function(x, which = "criteria", nbcluster = NULL,
                         ask = length(which) > 1L && grDevices::dev.interactive(), ...) {
  which <- match_choice(which, c("criteria", "structure", "probabilities"), "which", several = TRUE)
  ask <- check_flag(ask, "ask")
  f <- pick_fit(x, nbcluster)
  if (ask) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old), add = TRUE)
  }
  for (w in which) {
    switch(w,
           criteria = plot_criteria(x, ...),
           structure = plot_structure(f, x$variables, ...),
           probabilities = plot_probabilities(f, response_probabilities(x, nbcluster), ...))
  }
  invisible(x)
}

# The user's graphical arguments over the defaults of one call.
plot_args <- function(defaults, dots) {
  dots$col <- NULL
  utils::modifyList(defaults, dots)
}

# Size and spacing of the labels of `n` items along `length_in` inches:
# the largest cex up to `max_cex` at which every label fits, or, below
# `min_cex`, every `step`-th label at `min_cex`.
label_layout <- function(n, length_in, max_cex = 0.9, min_cex = 0.55) {
  csi <- graphics::par("csi")
  cex <- min(max_cex, length_in / max(n, 1) / (1.2 * csi))
  step <- 1L
  if (cex < min_cex) {
    step <- as.integer(ceiling(n / (length_in / (1.2 * csi * min_cex))))
    cex <- min_cex
  }
  list(cex = cex, step = step, at = seq(1L, n, by = step))
}

# Names shortened to at most `room_in` inches of text at `cex`. Long names
# often share a stem and differ by a number or a word: a beginning and an
# end common to all of them are replaced by "..", and what is still too
# long loses its middle.
fit_names <- function(x, room_in, cex) {
  per_char <- 0.55 * graphics::par("csi") * cex
  keep <- max(5L, floor(room_in / per_char))
  if (all(is.na(x) | nchar(x) <= keep)) return(x)
  ok <- x[!is.na(x)]
  if (length(ok) > 1L) {
    shortest <- min(nchar(ok))
    same <- function(get) {
      n <- 0L
      while (n < shortest - 1L && length(unique(get(ok, n + 1L))) == 1L) n <- n + 1L
      n
    }
    pre <- same(function(s, n) substr(s, 1L, n))
    suf <- same(function(s, n) substr(s, nchar(s) - n + 1L, nchar(s)))
    suf <- min(suf, shortest - pre - 1L)
    if (pre < 4L) pre <- 0L
    if (suf < 4L) suf <- 0L
    if (pre + suf > 0L) {
      core <- substr(x, pre + 1L, nchar(x) - suf)
      x <- ifelse(is.na(x), x, paste0(if (pre) ".." else "", core, if (suf) ".." else ""))
    }
  }
  long <- !is.na(x) & nchar(x) > keep
  head_n <- ceiling((keep - 2L) / 2)
  tail_n <- keep - 2L - head_n
  x[long] <- paste0(substr(x[long], 1L, head_n), "..",
                    substr(x[long], nchar(x[long]) - tail_n + 1L, nchar(x[long])))
  x
}

# Margin in lines for labels of `chars` characters at `cex`, at most `cap_in`.
margin_lines <- function(chars, cex, cap_in) {
  csi <- graphics::par("csi")
  min(cap_in, 0.55 * csi * cex * chars + 0.3) / csi
}

plot_criteria <- function(x, ...) {
  dots <- list(...)
  cols <- rep_len(if (is.null(dots$col)) c("black", "grey45", "darkorange3") else dots$col, 3L)
  crit <- x$criteria
  ok <- is.finite(crit$bic)
  Ks <- sort(unique(crit$nbcluster))
  best <- crit[crit$best, , drop = FALSE]
  best <- best[order(best$nbcluster), , drop = FALSE]
  icl <- if (!is.null(best$icl)) best$icl else rep(NA_real_, nrow(best))
  yr <- range(c(crit$bic[ok], icl[is.finite(icl)]))
  do.call(graphics::plot, plot_args(list(
    x = crit$nbcluster[ok], y = crit$bic[ok], type = "n", xaxt = "n", ylim = yr,
    xlab = "number of classes K", ylab = "BIC and ICL (larger is better)",
    main = "Criteria of every run"), dots))
  graphics::axis(1, at = Ks)
  kinds <- c(searched = 19, independence = 2)
  for (s in names(kinds)) {
    col <- cols[match(s, names(kinds))]
    i <- ok & crit$structure == s
    graphics::points(crit$nbcluster[i], crit$bic[i], pch = kinds[[s]], col = col)
    top <- vapply(Ks, function(K) {
      b <- crit$bic[i & crit$nbcluster == K]
      if (length(b)) max(b) else NA_real_
    }, numeric(1))
    graphics::lines(Ks, top, lty = if (s == "searched") 1 else 2, col = col)
  }
  graphics::lines(best$nbcluster, icl, lty = 3, lwd = 2, col = cols[3])
  sel <- crit$selected
  graphics::points(crit$nbcluster[sel], crit$bic[sel], pch = 1, cex = 2.5, col = "red")
  graphics::legend("bottomright", legend = c("BIC, searched blocks", "BIC, independence (latent class)",
                                             "ICL of the best fit", "selected"),
                   pch = c(19, 2, NA, 1), lty = c(1, 2, 3, NA), lwd = c(1, 1, 2, 1),
                   col = c(cols, "red"), bty = "n", cex = 0.85)
}

plot_structure <- function(f, variables, ...) {
  dots <- list(...)
  K <- nrow(f$sigma)
  d <- ncol(f$sigma)
  # One shade per block of several variables; singletons stay white.
  shade <- matrix(0, K, d)
  labels <- matrix("", K, d)
  next_shade <- 0
  for (k in seq_len(K)) {
    num <- block_numbers(f$blocks[[k]])
    for (b in seq_along(f$blocks[[k]])) {
      blk <- f$blocks[[k]][[b]]
      if (length(blk$variables) < 2L) next
      next_shade <- next_shade + 1
      cols <- match(blk$variables, variables)
      shade[k, cols] <- next_shade
      labels[k, cols] <- sprintf("%d\n%.2f", num[b], blk$rho)
    }
  }
  fill <- if (is.null(dots$col)) grDevices::hcl.colors(max(1, next_shade), "Set 3") else dots$col
  palette <- c("white", rep_len(fill, max(1, next_shade)))
  class_labels <- sprintf("class %d (%.2f)", seq_len(K), f$proportions)

  din <- graphics::par("din")
  left <- margin_lines(max(nchar(class_labels)), 0.9, 0.35 * din[1])
  lay <- label_layout(d, din[1] - (left + 1.5) * graphics::par("csi"))
  shown <- fit_names(variables, 0.4 * din[2], lay$cex)
  bottom <- margin_lines(max(nchar(shown[lay$at])), lay$cex, 0.42 * din[2])
  old <- graphics::par(mar = c(bottom + 0.5, left + 0.5, 3, 1))
  on.exit(graphics::par(old))
  # Class 1 on top.
  do.call(graphics::image, plot_args(list(
    x = seq_len(d), y = seq_len(K), z = t(shade[K:1, , drop = FALSE]),
    col = palette[seq_len(next_shade + 1)], breaks = seq(-0.5, next_shade + 0.5, by = 1),
    axes = FALSE, xlab = "", ylab = "", main = "Block structure"), dots))
  graphics::axis(1, at = lay$at, labels = shown[lay$at], las = 2, tick = lay$step > 1L,
                 cex.axis = lay$cex, mgp = c(3, 0.3, 0), tcl = -0.2)
  graphics::axis(2, at = K:1, labels = class_labels, las = 1, tick = FALSE, cex.axis = 0.9)
  cell <- graphics::par("pin") / c(d, K)
  if (cell[1] > 0.12) graphics::abline(v = seq_len(d + 1) - 0.5, col = "grey80")
  graphics::abline(h = seq_len(K + 1) - 0.5, col = "grey60")
  # Label and rho in the cells only where two short lines fit.
  if (cell[1] >= 0.32 && cell[2] >= 0.3) {
    graphics::text(rep(seq_len(d), each = K), rep(K:1, d), labels, cex = 0.75)
    if (next_shade > 0) graphics::mtext("in the cells: block number and rho", side = 3, line = 0.2, cex = 0.75)
  } else if (next_shade > 0) {
    graphics::mtext("blocks shaded; summary() gives their numbers and rho", side = 3, line = 0.2, cex = 0.75)
  }
  if (next_shade == 0) graphics::mtext("every variable alone in its block", side = 3, line = 0.2, cex = 0.8)
}

plot_probabilities <- function(f, probs, ...) {
  dots <- list(...)
  K <- length(f$proportions)
  d <- length(probs)
  variables <- names(probs)
  top <- max(vapply(probs, ncol, integer(1)))
  fill <- rep_len(if (is.null(dots$col)) grDevices::gray.colors(top, start = 0.95, end = 0.5) else dots$col, top)
  din <- graphics::par("din")
  csi <- graphics::par("csi")
  # Few variables: a grid of panels, each with its names. Many variables:
  # one wide panel per class, one above the other, the names under the last.
  stacked <- d > 12L
  grid <- if (stacked) c(K, 1L) else grDevices::n2mfrow(K)
  lay <- label_layout(d, din[1] / grid[2] - 5.5 * csi)
  if (stacked) {
    shown <- fit_names(variables, 0.25 * din[2], lay$cex)
    names_in <- margin_lines(max(nchar(shown[lay$at])), lay$cex, 0.25 * din[2]) * csi
    panel_in <- (din[2] - names_in) / K
  } else {
    panel_in <- din[2] / grid[1]
    shown <- fit_names(variables, 0.3 * panel_in, lay$cex)
    names_in <- margin_lines(max(nchar(shown[lay$at])), lay$cex, 0.32 * panel_in) * csi
  }
  # Short panels get a one-line title and no axis title.
  short <- panel_in < 1.6
  top_mar <- if (short) 1.1 else min(2.5, 0.15 * panel_in / csi)
  old <- graphics::par(no.readonly = TRUE)[c("mfrow", "mar", "mgp")]
  on.exit({
    graphics::layout(1)
    graphics::par(old)
  })
  if (stacked) {
    graphics::layout(matrix(seq_len(K)), heights = c(rep(panel_in, K - 1L), panel_in + names_in))
  } else {
    graphics::par(mfrow = grid)
  }
  graphics::par(mgp = c(2.2, 0.5, 0))
  for (k in seq_len(K)) {
    named <- !stacked || k == K
    graphics::par(mar = c(if (named) names_in / csi + 0.3 else 0.4, 4, top_mar, 1))
    m <- vapply(probs, function(p) c(p[k, ], rep(0, top - ncol(p))), numeric(top))
    m <- matrix(m, nrow = top, dimnames = list(NULL, variables))
    title <- sprintf("class %d (proportion %.2f)", k, f$proportions[k])
    at <- do.call(graphics::barplot, plot_args(list(
      height = m, col = fill, ylim = c(0, 1), ylab = if (short) "" else "probability",
      names.arg = rep("", d), border = if (d > 60L) NA else "grey30", space = if (d > 60L) 0.1 else 0.2,
      main = if (short) "" else title, cex.main = 1, cex.axis = if (short) 0.7 else 1,
      yaxp = if (short) c(0, 1, 2) else c(0, 1, 5)), dots))
    if (short && is.null(dots$main)) graphics::mtext(title, side = 3, line = 0.15, cex = 0.75, font = 2)
    if (named) graphics::axis(1, at = at[lay$at], labels = shown[lay$at], las = 2, tick = FALSE,
                              cex.axis = lay$cex, mgp = c(3, 0.2, 0))
    # Each segment is labelled with its level where there is room for it.
    bar_in <- graphics::par("pin")[1] / d
    if (bar_in < 0.22 || graphics::par("pin")[2] < 0.8) next
    for (j in seq_len(d)) {
      p <- probs[[j]][k, ]
      mid <- cumsum(p) - p / 2
      room <- p > 0.06
      lab <- colnames(probs[[j]])
      lab[is.na(lab)] <- "NA"
      lab <- fit_names(lab, bar_in * 0.95, 0.7)
      graphics::text(rep(at[j], sum(room)), mid[room], lab[room], cex = 0.7)
    }
  }
}
