# What the plots draw: names, colours of the blocks, the legend and the
# axis of the criteria, read back from the recorded plot or from the
# helpers that compute them.

# The calls of base graphics made by `draw()` on a null device of the given
# size, each as list(name = <native routine>, args = <its arguments>), and
# the user coordinates of the last plot.
zk_drawn <- function(draw, width = 7, height = 7) {
  grDevices::pdf(NULL, width = width, height = height)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  draw()
  calls <- lapply(grDevices::recordPlot()[[1]], function(x) {
    a <- as.list(x[[2]])
    list(name = a[[1]]$name, args = a[-1])
  })
  list(calls = calls, usr = graphics::par("usr"))
}

zk_calls <- function(drawn, name) Filter(function(x) identical(x$name, name), drawn$calls)

# The labels written by the axes drawn on `side`.
zk_axis_labels <- function(drawn, side) {
  labels <- unlist(lapply(zk_calls(drawn, "C_axis"), function(x) if (identical(x$args[[1]], side)) x$args[[3]]))
  labels[is.character(labels) & nzchar(labels)]
}

test_that("names are kept whole where they fit, and shortened to distinct starts where they do not", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  survey <- sprintf("answer_to_question_%03d_of_the_long_household_survey_form", 1:40)
  raters <- c("pathologist_Anderson_rating", "pathologist_Andrews_rating", "pathologist_Clarke_rating", "B")
  # Each name the start of another one as well.
  readings <- c(raters[1:3], paste0(raters[1:3], "_second_reading"))
  cases <- list(
    list(x = readings, room = 1.25, cex = 0.9),
    list(x = c("item1_aaaaaaaaaaaaaaaaaaaaaaaaaaaa_1", "item1_aaaaaaaaaaaaaaaaaaaaaaaaaaaa_2"), room = 0.8, cex = 0.9),
    list(x = names(gss82), room = 1, cex = 0.9),
    list(x = survey, room = 1.2, cex = 0.6),
    list(x = raters, room = 0.9, cex = 0.9),
    list(x = c(raters, NA), room = 0.6, cex = 0.9),
    list(x = c("Waste of time", "Not true", "Good"), room = 0.4, cex = 0.7))
  for (case in cases) {
    shown <- Zelkora:::short_names(case$x, case$room, case$cex)
    fits <- is.na(case$x) | graphics::strwidth(case$x, units = "inches", cex = case$cex) <= case$room
    expect_identical(shown[fits], case$x[fits])
    cut <- shown[!fits]
    expect_true(all(graphics::strwidth(cut, units = "inches", cex = case$cex) <= case$room))
    expect_true(all(substr(cut, 1, 1) == substr(case$x[!fits], 1, 1)))
    expect_false(anyDuplicated(shown[!is.na(shown)]) > 0)
  }
  # A stem shared by every name is kept short and what tells them apart is shown.
  shown <- Zelkora:::short_names(survey, 1.2, 0.6)
  expect_true(all(vapply(sprintf("%03d", 1:40), function(n) sum(grepl(n, shown, fixed = TRUE)), 1L) == 1L))
  shown <- Zelkora:::short_names(raters[1:3], 0.9, 0.9)
  expect_true(all(grepl("^pat", shown)) && all(grepl("And|Cla", shown)))
  # Names that are the start of others are told apart by their words, not
  # by a number added.
  shown <- Zelkora:::short_names(readings, 1.25, 0.9)
  expect_true(all(grepl("^pat", shown)) && all(grepl("Ande|Andr|Cla", shown)) && !any(grepl("~", shown)))
})

test_that("the probabilities show short names whole, a y title on every panel, and stacked panels apart", {
  fit <- suppressMessages(zelkora(gss82, 3, nb_iter_stop = 2, nb_restart = 0, seed = 1))
  for (size in list(c(7, 7), c(5, 5))) {
    drawn <- zk_drawn(function() plot(fit, which = "probabilities"), size[1], size[2])
    expect_setequal(zk_axis_labels(drawn, 1), names(gss82))
  }
  # 60 variables, three classes: one wide panel per class.
  wide <- suppressWarnings(zk_wide_fit(d = 60, K = 3))
  drawn <- zk_drawn(function() plot(wide, which = "probabilities"), 9, 7)
  ylab <- vapply(zk_calls(drawn, "C_title"), function(x) paste(x$args[[4]], collapse = ""), "")
  expect_equal(sum(ylab == "probability"), 3L)
  # Every panel but the last keeps a margin under it, which with the title
  # line of the next one leaves a gap between them.
  mar <- Filter(Negate(is.null), lapply(zk_calls(drawn, "C_par"), function(x) x$args[[1]]$mar))
  bottoms <- vapply(mar[seq_len(3)], `[`, 0, 1)
  expect_true(all(bottoms[1:2] >= 0.5))
  shown <- zk_axis_labels(drawn, 1)
  expect_true(all(substr(shown, 1, 3) == "res"))
  expect_false(anyDuplicated(shown) > 0)
})

# The distance of colours a and b in CIE Lab (about 2 is just seen).
zk_colour_distance <- function(a, b) {
  lab <- function(p) grDevices::convertColor(t(grDevices::col2rgb(p)) / 255, "sRGB", "Lab")
  sqrt(rowSums((lab(a) - lab(b))^2))
}

test_that("neighbouring blocks get different colours, up to 60 blocks and more in a class", {
  # 60 blocks of three neighbouring variables, as a class of DNA has them;
  # blocks between variables alone; blocks whose variables interleave.
  interleaved <- rbind(c(1, 2, 1, 2, 3, 3, 0, 4, 5, 4, 5), c(6, 6, 0, 7, 8, 7, 8, 0, 9, 9, 9))
  cases <- list(
    list(cells = matrix(rep(1:60, each = 3), 1), palette = Zelkora:::block_palette),
    list(cells = matrix(rep(1:60, each = 3), 1), palette = c("red", "blue")),
    list(cells = matrix(c(rbind(rep(1:30, each = 1), 0L)), 1), palette = Zelkora:::block_palette),
    list(cells = interleaved, palette = Zelkora:::block_palette),
    list(cells = matrix(rep(1:70, each = 2), 2, byrow = TRUE), palette = c("red", "blue", "green")))
  for (case in cases) {
    cells <- case$cells
    fills <- Zelkora:::block_fills(cells, case$palette)
    expect_true(all(fills[cells == 0] == "white"))
    for (b in unique(cells[cells > 0])) expect_length(unique(fills[cells == b]), 1L)
    d <- ncol(cells)
    left <- cells[, -d, drop = FALSE]
    right <- cells[, -1, drop = FALSE]
    apart <- left > 0 & right > 0 & left != right
    if (any(apart))
      expect_gt(min(zk_colour_distance(fills[, -d, drop = FALSE][apart], fills[, -1, drop = FALSE][apart])), 10)
  }
  # On a fit with 60 blocks of three in its one class, through the cells
  # the plot reads from the fit.
  x <- zk_wide_data(d = 180)
  fit <- suppressMessages(zelkora(x, 1, nb_iter_stop = 0, nb_restart = 0, seed = 1,
                                  sigma_init = rep(1:60, each = 3), polish = FALSE))
  cells <- Zelkora:::block_cells(fit, fit$variables)
  expect_equal(length(unique(cells[cells > 0])), 60L)
  fills <- Zelkora:::block_fills(cells, Zelkora:::block_palette)
  apart <- cells[, -180] != cells[, -1]
  expect_gt(min(zk_colour_distance(fills[, -180][apart], fills[, -1][apart])), 10)
  drawn <- zk_drawn(function() plot(fit, which = "structure"), 9, 5)
  shown <- zk_axis_labels(drawn, 1)
  expect_true(all(substr(shown, 1, 3) == "res") && all(grepl("[0-9]{3}", shown)))
  expect_false(anyDuplicated(shown) > 0)
})

test_that("the criteria keep the legend off the points and break the axis under a far outlier", {
  cases <- list(
    # A K = 1 far below the others: broken just under the rest.
    list(values = c(-365, -338, -348, -363, -540, -353, -349, -339), K = c(1:4, 1:4), above = -365),
    # Falling ICL without a gap larger than half the range: no break.
    list(values = c(-2807, -2810, -2825, -2842, -2890, -2994, -3071), K = c(1:4, 1, 3, 4), above = NULL),
    # One K only: nothing to flatten.
    list(values = c(-25574, -25575, -29900, -30700), K = c(1, 1, 1, 1), above = NULL))
  for (case in cases) {
    brk <- Zelkora:::criteria_break(case$values, case$K)
    expect_identical(brk$above, case$above)
  }
  fit <- suppressMessages(zelkora(carcinoma, nbcluster = 1:4, seed = 1))
  drawn <- zk_drawn(function() plot(fit, which = "criteria"), 7, 5)
  usr <- drawn$usr
  texts <- zk_calls(drawn, "C_text")
  legend <- Filter(function(x) "selected" %in% x$args[[2]], texts)[[1]]
  expect_true(all(legend$args[[1]]$y > usr[4]))
  # Every point and line (drawn before the legend) inside the box; the best
  # BIC of K = 2 ... 4 over more than half of its height, not pressed
  # against the top by the K = 1 run far below.
  before <- seq_len(Position(function(x) identical(x$name, "C_strWidth"), drawn$calls) - 1L)
  ys <- unlist(lapply(zk_calls(list(calls = drawn$calls[before]), "C_plotXY"), function(x) x$args[[1]]$y))
  expect_true(all(ys >= usr[3] & ys <= usr[4]))
  best <- fit$criteria[fit$criteria$best & fit$criteria$nbcluster > 1, "bic"]
  ind1 <- min(fit$criteria$bic[fit$criteria$nbcluster == 1])
  expect_true(ind1 < min(best) - 2 * diff(range(best)))
  lines <- zk_calls(drawn, "C_plotXY")
  searched <- Filter(function(x) identical(x$args[[2]], "l") && identical(x$args[[5]], "black"), lines)[[1]]
  expect_gt(diff(range(searched$args[[1]]$y[-1])) / diff(usr[3:4]), 0.5)
  expect_true(any(grepl("axis broken", unlist(lapply(zk_calls(drawn, "C_mtext"), function(x) x$args[[1]])))))
  # A range given by the user is drawn as given.
  drawn <- zk_drawn(function() plot(fit, which = "criteria", ylim = c(-600, -300)), 7, 5)
  expect_equal(drawn$usr[3:4], c(-600, -300) + c(-12, 12))
  expect_false(any(grepl("axis broken", unlist(lapply(zk_calls(drawn, "C_mtext"), function(x) x$args[[1]])))))
})
