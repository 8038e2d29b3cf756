#' Plot a Zelkora fit
#'
#' Three views in base graphics:
#' \describe{
#'   \item{`"criteria"`}{the BIC of every run against the number of classes,
#'     searched runs and independence (latent class) runs with their own
#'     symbols, the best of each kind joined by lines, the ICL of the best
#'     fit of every K as a dotted line, and the selected model circled; the
#'     legend stands above the plot, where it hides nothing. When one value
#'     or a few lie so far below the others (often the latent class model at
#'     K = 1) that the largest gap between the values is more than half of
#'     their range, the y axis is broken: the values above the gap keep
#'     their scale, those below it are pressed into a band at the bottom,
#'     under a dashed line and a break mark on the axis, with their own
#'     ticks and a note under the plot. A `ylim` given is drawn as it is,
#'     without a break;}
#'   \item{`"structure"`}{the block structure, classes by variables: the
#'     variables of one block of several variables share a colour and an
#'     outline, neighbouring blocks taking different colours of a
#'     qualitative palette, recycled; the block's number (as in `summary()`)
#'     and `rho` are written in the cells when they are large enough;
#'     variables alone in their block are left white;}
#'   \item{`"probabilities"`}{for every class, the probability of every level
#'     of every variable ([response_probabilities()]), as stacked bars, the
#'     levels written in the segments when there is room.}
#' }
#' The views adapt to the number of variables and to the length of their
#' names: labels shrink, then only every second, third, ... variable is
#' named. Names are written whole where they fit (along the axis when they
#' fit under their bars); a name too long for the margin keeps its start
#' and ends in `..`, and names that begin alike show, after the `..`, the
#' word or number where they differ, so that the names shown stay
#' distinct. The plots stay readable from a few to a few hundred variables.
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

# Names as they are where they fit in `room_in` inches of text at `cex`;
# a name that does not fit keeps its start and ends in "..". Names that
# begin alike (a common stem, "pathologist_...") are written as the start
# of their first word, "..", and the words that tell them apart
# (distinct_words()); names that still agree, as their start, ".." and
# their end; so that the names shown stay distinct.
short_names <- function(x, room_in, cex) {
  x <- as.character(x)
  ok <- !is.na(x) & nzchar(x)
  if (!any(ok)) return(x)
  width <- function(s) graphics::strwidth(s, units = "inches", cex = cex)
  long <- ok
  long[ok] <- width(x[ok]) > room_in
  if (!any(long)) return(x)
  # The characters that fit, at the mean width of the name's own; fewer
  # where the letters kept are wider than that.
  keep <- rep(0L, length(x))
  keep[long] <- pmax(4L, floor(nchar(x[long]) * room_in / width(x[long])))
  for (try in 1:4) {
    out <- cut_names(x, ok, long, keep)
    over <- long & keep > 4L
    over[over] <- width(out[over]) > room_in
    if (!any(over)) break
    keep[over] <- keep[over] - 1L
  }
  out
}

# The names `long` cut to `keep` characters, distinct among the names `ok`.
cut_names <- function(x, ok, long, keep) {
  out <- x
  out[long] <- paste0(sub("[[:space:][:punct:]]+$", "", substr(x[long], 1L, keep[long] - 2L)), "..")
  # Names that begin alike up to the shortest cut, taken together.
  stem <- substr(x, 1L, min(keep[long]) - 2L)
  clash <- long & stem %in% stem[long][duplicated(stem[long])]
  if (any(clash)) out[clash] <- distinct_words(x[clash], min(keep[clash]))
  # Names whose words left still agree: their start and their end.
  dup <- long & out %in% out[ok][duplicated(out[ok])]
  if (any(dup)) {
    h <- max(1L, min(keep[dup]) %/% 3L)
    t <- max(1L, min(keep[dup]) - 2L - h)
    n <- nchar(x[dup])
    out[dup] <- paste0(substr(x[dup], 1L, h), "..", substr(x[dup], pmax(h + 1L, n - t + 1L), n))
  }
  # Names that differ in nothing that fits: numbered.
  dup <- ok & (duplicated(out) | duplicated(out, fromLast = TRUE))
  if (any(dup)) out[dup] <- make.unique(out[dup], sep = "~")
  out
}

# Names that begin alike in at most `keep` characters each: the words that
# every one of them has are left out (the first one kept as its first
# letters and ".."), and of the words left, the longest is cut a letter
# at a time until the name fits; names this leaves alike keep their first
# word left as long as it fits and the initials of the others.
distinct_words <- function(x, keep) {
  words <- lapply(strsplit(x, "[^[:alnum:]]+"), function(w) w[nzchar(w)])
  shared <- Reduce(intersect, words)
  first <- words[[1]][1]
  head <- if (length(first) && all(vapply(words, function(w) identical(w[1], first), TRUE)))
    paste0(substr(first, 1L, max(1L, min(4L, keep %/% 4L))), "..") else ""
  budget <- max(1L, keep - nchar(head))
  rests <- lapply(words, function(w) if (any(!(w %in% shared))) w[!(w %in% shared)] else w)
  seps <- vapply(x, function(s) {
    m <- regmatches(s, regexpr("[^[:alnum:]]", s))
    if (length(m)) m else "_"
  }, "")
  fit_longest <- function(rest) {
    while (sum(nchar(rest)) + length(rest) - 1L > budget && max(nchar(rest)) > 1L) {
      j <- max(which(nchar(rest) == max(nchar(rest))))
      rest[j] <- substr(rest[j], 1L, nchar(rest[j]) - 1L)
    }
    rest
  }
  fit_first <- function(rest) {
    if (length(rest) > 1L) rest[-1] <- substr(rest[-1], 1L, 1L)
    rest[1] <- substr(rest[1], 1L, max(1L, budget - 2L * (length(rest) - 1L)))
    rest
  }
  join <- function(fit) paste0(head, vapply(seq_along(x), function(i) paste(fit(rests[[i]]), collapse = seps[i]), ""))
  out <- join(fit_longest)
  alike <- out %in% out[duplicated(out)]
  if (any(alike)) out[alike] <- join(fit_first)[alike]
  out
}

# Margin in lines for labels of `chars` characters at `cex`, at most `cap_in`.
margin_lines <- function(chars, cex, cap_in) {
  csi <- graphics::par("csi")
  min(cap_in, 0.55 * csi * cex * chars + 0.3) / csi
}

# Margin in lines for the labels `labels` written across it at `cex`, at
# most `cap_in`.
names_lines <- function(labels, cex, cap_in) {
  labels <- labels[!is.na(labels)]
  w <- if (length(labels)) max(graphics::strwidth(labels, units = "inches", cex = cex)) else 0
  min(cap_in, w + 0.15) / graphics::par("csi")
}

# Where to break the axis of the criteria: when the largest gap between
# the values, sorted, is more than half of their range, and the values
# above it belong to two numbers of classes or more, the values below the
# gap (a poor K = 1, runs that found little) would flatten those above.
# Returns NULL, or the lowest value above the gap and the range below it.
criteria_break <- function(values, K) {
  o <- order(values, decreasing = TRUE)
  v <- values[o]
  if (length(v) < 3L || v[1] == v[length(v)]) return(NULL)
  gaps <- -diff(v)
  i <- which.max(gaps)
  if (gaps[i] <= 0.5 * (v[1] - v[length(v)]) || length(unique(K[o][seq_len(i)])) < 2L) return(NULL)
  list(above = v[i], below = range(v[-seq_len(i)]))
}

# The map from the criteria to the drawn axis: identity above the break,
# and the values below it pressed into a band at the bottom, a quarter of
# the range from the break to the top `hi`, under a gap of a tenth.
criteria_scale <- function(brk, hi) {
  if (is.null(brk)) return(function(y) y)
  span <- max(hi - brk$above, 1e-8)
  lo <- brk$below
  function(y) {
    pos <- if (lo[2] > lo[1]) (y - lo[1]) / (lo[2] - lo[1]) else 0.5
    ifelse(y >= brk$above, y, brk$above - 0.35 * span + pos * 0.25 * span)
  }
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
  has_icl <- is.finite(icl)
  values <- c(crit$bic[ok], icl[has_icl])
  # A range given by the user is kept as it is, without a break.
  brk <- if (is.null(dots$ylim)) criteria_break(values, c(crit$nbcluster[ok], best$nbcluster[has_icl])) else NULL
  hi <- max(values)
  ty <- criteria_scale(brk, hi)
  # The legend goes above the plot, between the title and the box.
  old <- graphics::par(mar = pmax(graphics::par("mar"), c(5.1, 4.1, 5.6, 2.1)))
  on.exit(graphics::par(old))
  main <- if (is.null(dots$main)) "Criteria of every run" else dots$main
  dots$main <- NULL
  do.call(graphics::plot, plot_args(list(
    x = crit$nbcluster[ok], y = ty(crit$bic[ok]), type = "n", xaxt = "n", yaxt = "n",
    ylim = range(ty(values)), xlab = "number of classes K", ylab = "BIC and ICL (larger is better)",
    main = ""), dots))
  graphics::title(main = main, line = 3.6, cex.main = if (is.null(dots$cex.main)) 1.2 else dots$cex.main)
  graphics::axis(1, at = Ks)
  criteria_y_axis(brk, hi, ty)
  kinds <- c(searched = 19, independence = 2)
  for (s in names(kinds)) {
    col <- cols[match(s, names(kinds))]
    i <- ok & crit$structure == s
    graphics::points(crit$nbcluster[i], ty(crit$bic[i]), pch = kinds[[s]], col = col)
    top <- vapply(Ks, function(K) {
      b <- crit$bic[i & crit$nbcluster == K]
      if (length(b)) max(b) else NA_real_
    }, numeric(1))
    graphics::lines(Ks, ty(top), lty = if (s == "searched") 1 else 2, col = col)
  }
  graphics::lines(best$nbcluster, ty(icl), lty = 3, lwd = 2, col = cols[3])
  sel <- crit$selected
  graphics::points(crit$nbcluster[sel], ty(crit$bic[sel]), pch = 1, cex = 2.5, col = "red")
  graphics::legend("bottom", inset = c(0, 1), xpd = TRUE, ncol = 2,
                   legend = c("BIC, searched blocks", "BIC, independence (latent class)",
                              "ICL of the best fit", "selected"),
                   pch = c(19, 2, NA, 1), lty = c(1, 2, 3, NA), lwd = c(1, 1, 2, 1),
                   col = c(cols, "red"), bty = "n", cex = 0.8)
}

# The y axis of the criteria; with a break, the ticks of the band below it
# at its two ends, and the break marked across the plot and on the axis.
criteria_y_axis <- function(brk, hi, ty) {
  if (is.null(brk)) {
    graphics::axis(2)
    return(invisible())
  }
  usr <- graphics::par("usr")
  upper <- pretty(c(brk$above, hi))
  upper <- upper[upper >= brk$above & upper <= usr[4]]
  graphics::axis(2, at = upper)
  lower <- unique(brk$below)
  graphics::axis(2, at = ty(lower), labels = format(round(lower)), las = 1, cex.axis = 0.65,
                 mgp = c(3, 0.4, 0), tcl = -0.3)
  mid <- (ty(brk$above) + ty(brk$below[2])) / 2
  graphics::abline(h = mid, col = "grey60", lty = "dashed")
  dx <- 0.012 * diff(usr[1:2])
  dy <- 0.012 * diff(usr[3:4])
  for (shift in c(-1, 1) * dy) {
    graphics::segments(usr[1] - dx, mid + shift - dy, usr[1] + dx, mid + shift + dy, xpd = TRUE)
  }
  graphics::mtext(sprintf("axis broken at the dashed line: the band under it holds %s, compressed",
                          if (length(lower) > 1L) paste(format(round(lower)), collapse = " to ") else format(round(lower))),
                  side = 1, line = 3.8, cex = 0.7, col = "grey30")
}

# The block of every cell of the structure, classes by variables: 0 for a
# variable alone in its block, otherwise a number of its own for each
# block of several variables (numbered class after class).
block_cells <- function(f, variables) {
  cells <- matrix(0L, nrow(f$sigma), length(variables))
  id <- 0L
  for (k in seq_len(nrow(cells))) {
    for (blk in f$blocks[[k]]) {
      if (length(blk$variables) < 2L) next
      id <- id + 1L
      cells[k, match(blk$variables, variables)] <- id
    }
  }
  cells
}

# A fill for every cell of `cells` (block_cells()): white for the variables
# alone, and for the blocks the colours of `palette` taken in turn along each
# class, skipping any colour that a block next to it (a neighbouring column
# of the same class) already has, so that two neighbouring blocks differ
# whenever the palette has the colours for it.
block_fills <- function(cells, palette) {
  fills <- matrix("white", nrow(cells), ncol(cells))
  d <- ncol(cells)
  turn <- 0L
  for (k in seq_len(nrow(cells))) {
    row <- cells[k, ]
    colour <- integer(0)
    for (b in unique(row[row > 0L])) {
      at <- which(row == b)
      next_to <- row[c(at - 1L, at + 1L)[c(at - 1L, at + 1L) >= 1L & c(at - 1L, at + 1L) <= d]]
      taken <- colour[as.character(setdiff(next_to, c(0L, b)))]
      taken <- taken[!is.na(taken)]
      order <- (turn + seq_along(palette) - 1L) %% length(palette) + 1L
      free <- setdiff(order, taken)
      pick <- if (length(free)) free[1] else order[1]
      colour[as.character(b)] <- pick
      turn <- pick %% length(palette)
      fills[k, at] <- palette[pick]
    }
  }
  fills
}

# The qualitative colours of the blocks: well apart in hue and lightness
# from one to the next, light enough for black text.
block_palette <- c("#8DD3C7", "#FDB462", "#BEBADA", "#B3DE69", "#FB8072", "#80B1D3",
                   "#FCCDE5", "#FFED6F", "#BC80BD", "#CCEBC5", "#E5C494", "#66C2A5")

plot_structure <- function(f, variables, ...) {
  dots <- list(...)
  K <- nrow(f$sigma)
  d <- ncol(f$sigma)
  cells <- block_cells(f, variables)
  fills <- block_fills(cells, if (is.null(dots$col)) block_palette else dots$col)
  labels <- matrix("", K, d)
  for (k in seq_len(K)) {
    num <- block_numbers(f$blocks[[k]])
    for (b in seq_along(f$blocks[[k]])) {
      blk <- f$blocks[[k]][[b]]
      if (length(blk$variables) >= 2L)
        labels[k, match(blk$variables, variables)] <- sprintf("%d\n%.2f", num[b], blk$rho)
    }
  }
  shaded <- any(cells > 0L)
  class_labels <- sprintf("class %d (%.2f)", seq_len(K), f$proportions)

  din <- graphics::par("din")
  csi <- graphics::par("csi")
  left <- margin_lines(max(nchar(class_labels)), 0.9, 0.35 * din[1])
  lay <- label_layout(d, din[1] - (left + 1.5) * csi)
  shown <- short_names(variables, 0.4 * din[2], lay$cex)
  bottom <- names_lines(shown[lay$at], lay$cex, 0.42 * din[2])
  old <- graphics::par(mar = c(bottom + 0.5, left + 0.5, 3, 1))
  on.exit(graphics::par(old))
  # The colours drawn as one image: each cell's colour is a level of its own.
  colours <- unique(c(fills))
  z <- matrix(match(fills, colours), K, d)
  # Class 1 on top.
  do.call(graphics::image, plot_args(list(
    x = seq_len(d), y = seq_len(K), z = t(z[K:1, , drop = FALSE]),
    col = colours, breaks = seq(0.5, length(colours) + 0.5, by = 1),
    axes = FALSE, xlab = "", ylab = "", main = "Block structure"), dots))
  graphics::axis(1, at = lay$at, labels = shown[lay$at], las = 2, tick = lay$step > 1L,
                 cex.axis = lay$cex, mgp = c(3, 0.3, 0), tcl = -0.2)
  graphics::axis(2, at = K:1, labels = class_labels, las = 1, tick = FALSE, cex.axis = 0.9)
  cell <- graphics::par("pin") / c(d, K)
  if (cell[1] > 0.12) graphics::abline(v = seq_len(d + 1) - 0.5, col = "grey80")
  graphics::abline(h = seq_len(K + 1) - 0.5, col = "grey60")
  # Every run of neighbouring variables of one block outlined, so that
  # blocks stay apart where the colours run out.
  for (k in seq_len(K)) {
    row <- cells[k, ]
    starts <- which(row > 0L & c(TRUE, row[-1] != row[-d]))
    ends <- which(row > 0L & c(row[-1] != row[-d], TRUE))
    if (length(starts)) graphics::rect(starts - 0.5, K - k + 0.5, ends + 0.5, K - k + 1.5,
                                       border = "grey15", lwd = if (cell[1] > 0.05) 1 else 0.6)
  }
  # Label and rho in the cells only where two short lines fit.
  if (cell[1] >= 0.32 && cell[2] >= 0.3) {
    graphics::text(rep(seq_len(d), each = K), rep(K:1, d), labels, cex = 0.75)
    if (shaded) graphics::mtext("in the cells: block number and rho", side = 3, line = 0.2, cex = 0.75)
  } else if (shaded) {
    graphics::mtext("blocks shaded; summary() gives their numbers and rho", side = 3, line = 0.2, cex = 0.75)
  }
  if (!shaded) graphics::mtext("every variable alone in its block", side = 3, line = 0.2, cex = 0.8)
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
  width_in <- din[1] / grid[2] - 5.5 * csi
  lay <- label_layout(d, width_in)
  # Names written along the axis when all of them fit under their bars,
  # across it otherwise, shortened only where they do not fit.
  pitch <- width_in / d * lay$step
  flat <- max(graphics::strwidth(variables, units = "inches", cex = lay$cex)) <= 0.9 * pitch
  if (stacked) {
    room <- 0.25 * din[2]
    shown <- if (flat) variables else short_names(variables, room, lay$cex)
    names_in <- if (flat) 1.6 * csi * lay$cex else names_lines(shown[lay$at], lay$cex, room) * csi
    # Each panel but the last keeps a gap under it.
    gap_in <- 0.8 * csi
    panel_in <- (din[2] - names_in - (K - 1L) * gap_in) / K
  } else {
    panel_in <- din[2] / grid[1]
    room <- 0.3 * panel_in
    shown <- if (flat) variables else short_names(variables, room, lay$cex)
    names_in <- if (flat) 1.6 * csi * lay$cex else names_lines(shown[lay$at], lay$cex, room) * csi
    gap_in <- 0
  }
  # Short panels get a one-line title and a smaller axis.
  short <- panel_in < 1.6
  top_mar <- if (short) 1.2 else min(2.5, 0.15 * panel_in / csi)
  old <- graphics::par(no.readonly = TRUE)[c("mfrow", "mar", "mgp")]
  on.exit({
    graphics::layout(1)
    graphics::par(old)
  })
  if (stacked) {
    graphics::layout(matrix(seq_len(K)), heights = c(rep(panel_in + gap_in, K - 1L), panel_in + names_in))
  } else {
    graphics::par(mfrow = grid)
  }
  graphics::par(mgp = if (short) c(2, 0.4, 0) else c(2.5, 0.5, 0))
  for (k in seq_len(K)) {
    named <- !stacked || k == K
    graphics::par(mar = c(if (named) names_in / csi + 0.3 else gap_in / csi, 4, top_mar, 1))
    m <- vapply(probs, function(p) c(p[k, ], rep(0, top - ncol(p))), numeric(top))
    m <- matrix(m, nrow = top, dimnames = list(NULL, variables))
    title <- sprintf("class %d (proportion %.2f)", k, f$proportions[k])
    at <- do.call(graphics::barplot, plot_args(list(
      height = m, col = fill, ylim = c(0, 1), ylab = "probability",
      names.arg = rep("", d), border = if (d > 60L) NA else "grey30", space = if (d > 60L) 0.1 else 0.2,
      main = if (short) "" else title, cex.main = 1, cex.axis = if (short) 0.7 else 0.85, las = 1,
      cex.lab = if (short) 0.8 else 1, yaxp = if (short) c(0, 1, 2) else c(0, 1, 5)), dots))
    if (short && is.null(dots$main)) graphics::mtext(title, side = 3, line = 0.2, cex = 0.75, font = 2)
    if (named) graphics::axis(1, at = at[lay$at], labels = shown[lay$at], las = if (flat) 1 else 2,
                              tick = FALSE, cex.axis = lay$cex, mgp = c(3, 0.2, 0))
    # Each segment is labelled with its level where there is room for it.
    bar_in <- graphics::par("pin")[1] / d
    if (bar_in < 0.22 || graphics::par("pin")[2] < 0.8) next
    for (j in seq_len(d)) {
      p <- probs[[j]][k, ]
      mid <- cumsum(p) - p / 2
      room <- p > 0.06
      lab <- colnames(probs[[j]])
      lab[is.na(lab)] <- "NA"
      lab <- short_names(lab, bar_in * 0.95, 0.7)
      graphics::text(rep(at[j], sum(room)), mid[room], lab[room], cex = 0.7)
    }
  }
}
