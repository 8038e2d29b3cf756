# Printed output at any width and number of variables, plots, and progress.

test_that("print and summary of a 180-variable fit fit the console width", {
  fit <- zk_wide_fit()
  n_multi <- unname(vapply(fit$blocks, function(bl) sum(lengths(lapply(bl, `[[`, "variables")) > 1L), integer(1)))
  expect_identical(n_multi, c(30L, 30L))
  for (width in c(80L, 50L)) {
    withr::local_options(width = width)
    out <- capture.output(print(fit))
    expect_lte(max(nchar(out)), width)
    # A header, then per class one line, five blocks and the count of the others.
    # (lines wrap at the narrower width).
    # Lines that continue a block wrapped so as not to hide one variable do
    # not count.
    expect_lte(length(out) - sum(grepl("^      ", out)), 26L)
    expect_identical(sum(grepl("^  \\.\\.\\. and 25 more blocks", out)), 2L)
    expect_match(gsub(" +", " ", paste(out, collapse = " ")), "30 blocks of dependent variables, 60 variables alone")
    # A block too long for the line ends with the count of the variables left out.
    expect_true(any(grepl("\\.\\.\\. and [0-9]+ more\\}  rho", out)))

    s <- capture.output(print(summary(fit)))
    expect_lte(max(nchar(s)), width)
    # Every block of several variables is listed with its rho, in both
    # classes; the pairs of two binary variables, whose rho the data cannot
    # determine, say so instead.
    for (k in 1:2) {
      expect_identical(sum(grepl(sprintf("^  class %d, block [0-9]+ \\(([0-9] variables, rho [0-9.]+|pair, rho not identified)\\):", k), s)), 30L)
      expect_identical(sum(grepl(sprintf("^  class %d, block [0-9]+ \\(pair, rho not identified\\):", k), s)), 6L)
    }
    expect_match(gsub(" +", " ", paste(s, collapse = " ")), "Variables alone in their block: class 1: 60, class 2: 60",
                 fixed = TRUE)
    # The criteria table keeps the selected mark and the count on the row.
    rows <- grep("^2 searched", s, value = TRUE)
    expect_length(rows, 1L)
    expect_match(rows, "1/2 \\*$")
  }
  # With short names, summary takes a few lines per block, not one per variable.
  x <- zk_wide_data(name_length = 4)
  short <- suppressWarnings(classes = "zelkora_warning_size", suppressMessages(
    zelkora(x, 2, nb_iter_stop = 0, nb_restart = 0, seed = 3, sigma_init = zk_wide_sigma(180), polish = FALSE)))
  withr::local_options(width = 80)
  s <- capture.output(print(summary(short)))
  expect_lte(max(nchar(s)), 80L)
  # One line for each of the 60 blocks, a second one for those of six
  # variables (12), and fewer than 30 lines for the rest.
  blocks <- grep("^  class [12], block", s)
  expect_length(blocks, 60L)
  expect_lte(length(grep("^    ", s)), 12L)
  expect_lt(length(s) - length(blocks) - 12L, 30L)
})

test_that("one class with dependent variables is reported as association, not as a failure", {
  fit <- suppressMessages(zelkora(zk_pair_data(600, 3), 1, nb_iter_stop = 10, seed = 1))
  n_dep <- sum(lengths(lapply(fit$blocks[[1]], `[[`, "variables")) > 1L)
  expect_gt(n_dep, 0L)
  note <- "No clusters were found \\(one class is best\\), but variables are associated"
  expect_true(any(grepl(note, capture.output(print(fit)))))
  expect_true(any(grepl(note, capture.output(print(summary(fit))))))
  # Two classes, or one class of independent variables: no such line.
  two <- suppressMessages(zelkora(zk_pair_data(600, 3), 2, nb_iter_stop = 10, seed = 1))
  alone <- suppressMessages(zelkora(zk_pair_data(600, 3), 1, nb_iter_stop = 0, seed = 1))
  expect_false(any(grepl(note, capture.output(print(two)))))
  expect_false(any(grepl(note, capture.output(print(alone)))))
})

test_that("plots draw from 4 to 180 variables with long names, several views and graphical arguments", {
  dir <- withr::local_tempdir()
  wide <- zk_wide_fit()
  small <- suppressMessages(zelkora(zk_pair_data(300, 2), 1:2, nb_iter_stop = 5, nb_restart = 0, seed = 1))
  for (fit in list(small, wide)) {
    for (size in list(c(7, 5), c(5, 4))) {
      grDevices::pdf(file.path(dir, "p.pdf"), width = size[1], height = size[2])
      expect_no_error(plot(fit, which = c("criteria", "structure", "probabilities"),
                           main = "a title", col = c("navy", "orange", "grey")))
      grDevices::dev.off()
    }
  }
  # Several views give one page each.
  grDevices::png(file.path(dir, "page%02d.png"))
  plot(small, which = c("structure", "criteria"))
  grDevices::dev.off()
  expect_length(list.files(dir, "^page"), 2L)
  # The title given replaces the default one.
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  grDevices::dev.control("enable")
  plot(small, which = "criteria", main = "my own title")
  calls <- vapply(grDevices::recordPlot()[[1]], function(x) paste(deparse(x[[2]]), collapse = " "), "")
  expect_true(any(grepl("my own title", calls, fixed = TRUE)))
  expect_false(any(grepl("Criteria of every run", calls, fixed = TRUE)))
})

test_that("progress is shown only when asked, with runs, K, best BIC and time left", {
  x <- zk_pair_data(200, 2)
  run <- function(...) {
    err <- capture.output(out <- capture.output(
      fit <- suppressMessages(zelkora(x, 1:2, nb_iter_stop = 2, nb_restart = 1, seed = 1, ...))),
      type = "message")
    list(fit = fit, out = out, err = paste(err, collapse = ""))
  }
  withr::local_options(Zelkora.progress_after = 0)
  # Not interactive and not asked: nothing at all.
  quiet <- run()
  expect_identical(quiet$out, character(0))
  expect_identical(quiet$err, "")
  shown <- run(progress = TRUE)
  expect_identical(shown$out, character(0))
  expect_match(shown$err, "zelkora: 1/8 runs, K = 1")
  best <- format(round(max(shown$fit$criteria$bic), 2), nsmall = 2)
  expect_match(shown$err, paste0("zelkora: 8/8 runs, K = 2, best BIC ", best), fixed = TRUE)
  expect_match(shown$err, "about [0-9]+ s left")
  expect_identical(zk_strip_call(shown$fit), zk_strip_call(quiet$fit))
  # On one thread or three every run is counted once, as it ends (the
  # runs one call makes at once are counted as they end, not as a group);
  # the result stays the same.
  for (th in c(1, 3)) {
    counted <- run(progress = TRUE, threads = th)
    expect_identical(zk_strip_call(counted$fit)[names(quiet$fit) != "call"],
                     zk_strip_call(quiet$fit)[names(quiet$fit) != "call"])
    done <- as.integer(regmatches(counted$err, gregexpr("(?<=zelkora: )[0-9]+(?=/8 runs)", counted$err, perl = TRUE))[[1]])
    expect_identical(unique(done), 1:8)
  }
  withr::local_options(Zelkora.progress = TRUE)
  expect_match(run()$err, "8/8 runs")
  expect_identical(run(progress = FALSE)$err, "")
  # Short analyses stay silent even when asked.
  withr::local_options(Zelkora.progress_after = 60)
  expect_identical(run()$err, "")
  expect_identical(Zelkora:::progress_text(3L, 12L, 2L, -10.5, 17.2),
                   "zelkora: 3/12 runs, K = 2, best BIC -10.50, about 18 s left")
})

test_that("the time left follows the cost of the runs left, not their number", {
  # On one thread: 18 independence runs of 0.01 s, then one searched run of
  # K = 1 that took 6 s; 17 searched runs are left, each K costing K times
  # as much. Counting runs would say 6.2 / 19 * 17 = 5.5 s.
  made <- data.frame(kind = c(rep("independence", 18), "searched"), nbcluster = c(rep(1:3, each = 6), 1L),
                     units = c(rep(1:3, each = 6), 60L), seconds = c(rep(0.01, 18), 6), stringsAsFactors = FALSE)
  plan <- data.frame(kind = "searched", nbcluster = 1:3, runs = c(5L, 6L, 6L), units = c(60L, 120L, 180L),
                     stringsAsFactors = FALSE)
  truth <- 5 * 6 + 6 * 12 + 6 * 18
  expect_equal(Zelkora:::time_left(6.2, made, plan), truth, tolerance = 0.02)
  # With a costlier K = 2 measured, every run left costs what the searched
  # runs made cost per unit of work (36 s for 180 units), and a K at least
  # what its runs made cost on average (K = 2: 30 s, not 24); the time left
  # scales with the concurrency of the runs made (here two at once: half
  # the elapsed time for the same seconds of runs).
  made2 <- rbind(made, data.frame(kind = "searched", nbcluster = 2L, units = 120L, seconds = 30))
  plan2 <- transform(plan, runs = c(5L, 5L, 6L))
  truth2 <- 5 * 60 * 0.2 + 5 * 30 + 6 * 180 * 0.2
  expect_equal(Zelkora:::time_left(36.2 / 2, made2, plan2), truth2 / 2, tolerance = 0.02)
  expect_true(is.na(Zelkora:::time_left(1, made[0, ], plan)))
  expect_true(is.na(Zelkora:::time_left(1, made, transform(plan, runs = 0L))))
})

test_that("progress is signalled over the work planned and reaches it when the search drops runs", {
  withr::local_options(progressr.enable = TRUE)
  signals <- list()
  fit <- withCallingHandlers(
    suppressMessages(zelkora(carcinoma, 1:3, nb_iter_stop = 5, nb_restart = 5, seed = 1, threads = 2)),
    progression = function(p) signals[[length(signals) + 1L]] <<- p)
  type <- vapply(signals, `[[`, "", "type")
  steps <- signals[[which(type == "initiate")]]$steps
  runs <- signals[type == "update"]
  made <- nrow(fit$criteria)
  expect_lt(made, 36L)  # K settled early: runs planned were not made
  expect_length(runs, made)
  expect_identical(vapply(runs, `[[`, 0L, "planned_runs"), rep(36L, made))
  expect_true(all(vapply(runs, `[[`, 0, "seconds") >= 0))
  expect_identical(sum(vapply(runs, `[[`, 0L, "dropped")) + made, 36L)
  expect_equal(sum(vapply(runs, `[[`, 0, "amount")), steps)
  # A searched run of a K weighs more than any independence run.
  work <- vapply(runs, `[[`, 0, "work")
  K <- vapply(runs, `[[`, 0L, "nbcluster")
  kind <- vapply(runs, `[[`, "", "kind")
  indep <- kind == "independence"
  expect_identical(sum(indep), sum(fit$criteria$structure == "independence"))
  for (k in 1:3) expect_gt(min(work[!indep & K == k]), max(work[indep]))
  # progress = FALSE signals nothing.
  signals <- list()
  withCallingHandlers(suppressMessages(zelkora(carcinoma, 1:2, nb_iter_stop = 5, seed = 1, progress = FALSE)),
                      progression = function(p) signals[[length(signals) + 1L]] <<- p)
  expect_length(signals, 0L)
})

test_that("in a script the progress handlers the user chose show the progress, not zelkora's line", {
  skip_if_not_installed("callr")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  bar <- "progressr::handlers(\"txtprogressbar\")"
  fit <- "fit <- zelkora(carcinoma, nbcluster = 1:2, nb_iter_stop = 5, seed = 1"
  cases <- list(
    with_progress = c(bar, paste0("progressr::with_progress(", fit, "))")),
    global = c(bar, "progressr::handlers(global = TRUE)", paste0(fit, ")")),
    # progress = TRUE asks for zelkora's line where no handler is set: a
    # handler set, or progressr's default one inside with_progress(), wins.
    progress_TRUE = c(bar, paste0("progressr::with_progress(", fit, ", progress = TRUE))")),
    default_handler = paste0("progressr::with_progress(", fit, ", progress = TRUE))"))
  for (nm in names(cases)) {
    writeLines(c("suppressPackageStartupMessages(library(Zelkora))",
                 "options(progressr.enable = TRUE, Zelkora.progress_after = 0)", cases[[nm]],
                 "cat('bic', fit$bic, '\\n')"), script)
    out <- callr::rscript(script, show = FALSE, fail_on_status = FALSE)
    all <- paste(out$stdout, out$stderr)
    expect_match(out$stdout, "bic -", info = nm)
    expect_match(all, "\\|=+\\| 100%", info = nm)
    expect_no_match(all, "zelkora: [0-9]+/", info = nm)
  }
})

test_that("verbose traces every run made, with its start and the BIC after each stage", {
  quiet <- suppressMessages(zelkora(carcinoma, 1:3, nb_iter_stop = 5, seed = 1, threads = 2))
  msgs <- character(0)
  fit <- withCallingHandlers(zelkora(carcinoma, 1:3, nb_iter_stop = 5, seed = 1, threads = 2, verbose = TRUE),
                             message = function(m) {
                               msgs <<- c(msgs, conditionMessage(m))
                               invokeRestart("muffleMessage")
                             })
  expect_identical(zk_strip_call(fit), zk_strip_call(quiet))
  trace <- grep("^K = [0-9]+, (searched|independence) run", msgs, value = TRUE)
  trace <- gsub("\n +", " ", sub("\n$", "", trace))
  cr <- fit$criteria
  expect_length(trace, nrow(cr))
  # One line per run of the criteria: its K, kind, number and start, the
  # chain (or fit) first, the polished BIC last and the search's before it.
  start <- c(sigma_init = " from sigma_init", informed = " from the informed start",
             `best so far` = " from the best structure so far", alone = "")
  head <- paste0("K = ", cr$nbcluster, ", ", cr$structure, " run ", cr$run, start[cr$start],
                 ": BIC after ", ifelse(cr$structure == "searched", "chain ", "fit "))
  # (After the polishing, a searched run that made moves judged by the fit
  # they lead to ends with their BIC.)
  polish <- paste0(" ", format(round(cr$search_bic, 2), nsmall = 2, trim = TRUE), ", polish ")
  final <- format(round(cr$bic, 2), nsmall = 2, trim = TRUE)
  line <- vapply(seq_len(nrow(cr)), function(i) {
    ends <- endsWith(trace, paste0(polish[i], final[i])) |
      (grepl(paste0(polish[i], "[-0-9.]+, moves judged polished ", final[i], "$"), trace) &
         cr$structure[i] == "searched")
    at <- which(startsWith(trace, head[i]) & ends)
    if (length(at) == 1L) trace[at] else NA_character_
  }, "")
  expect_identical(which(is.na(line)), integer(0))
  # The stages between are those of the search: a searched run of this
  # analysis climbs or moves several variables somewhere.
  expect_true(any(grepl(", (climb|several variables) ", line[cr$structure == "searched"])))
  expect_false(any(grepl(", (climb|several variables|correspondences|merge and split) ",
                         line[cr$structure == "independence"])))
})

test_that("runs on the workers of a cluster plan are counted in this session", {
  skip_if_not_installed("future")
  x <- zk_pair_data(200, 2)
  withr::local_options(Zelkora.progress_after = 0)
  # A cluster plan sends every run to a worker of its own; the progress
  # signals come back through progressr.
  oplan <- future::plan(future::cluster, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  err <- capture.output(fit <- suppressMessages(zelkora(x, 1:2, nb_iter_stop = 2, nb_restart = 1, seed = 1,
                                                        progress = TRUE)), type = "message")
  err <- paste(err, collapse = "")
  best <- format(round(max(fit$criteria$bic), 2), nsmall = 2)
  # The workers finish in any order, so the K of the last run may be either.
  expect_match(err, paste0("8/8 runs, K = [12], best BIC ", gsub(".", "\\.", best, fixed = TRUE)))
})


# One class: a variable alone (u), then a block of eight independent
# variables of four levels on whose paths no row lies (its rho is 0), then
# a dependent pair; the structure is fixed (no search).
rho0_fit <- local({
  fit <- NULL
  function() {
    if (is.null(fit)) {
      set.seed(3)
      x <- as.data.frame(lapply(1:8, function(j) factor(sample(letters[1:4], 150, TRUE))))
      names(x) <- paste0("v", 1:8)
      w1 <- sample(1:3, 150, TRUE)
      x <- cbind(u = factor(sample(1:2, 150, TRUE)), x, w1 = factor(w1),
                 w2 = factor(ifelse(runif(150) < 0.8, w1, sample(1:3, 150, TRUE))))
      fit <<- suppressMessages(zelkora(x, 1, sigma_init = c(3, rep(1, 8), 2, 2), nb_iter_stop = 0,
                                       nb_restart = 0, seed = 1))
    }
    fit
  }
})

test_that("blocks are numbered 1, 2, ... along the variables and a block of rho 0 is shown as independent", {
  fit <- rho0_fit()
  bl <- fit$blocks[[1]]
  expect_identical(unname(lapply(bl, `[[`, "variables")), list("u", paste0("v", 1:8), c("w1", "w2")))
  expect_identical(bl[[2]]$rho, 0)
  expect_gt(bl[[3]]$rho, 0.3)

  withr::local_options(width = 80)
  out <- capture.output(print(fit))
  text <- gsub(" +", " ", paste(out, collapse = " "))
  expect_match(text, "1 block of dependent variables, 1 block of 8 independent variables (rho 0), 1 variable alone",
               fixed = TRUE)
  expect_true(any(grepl("^  1: \\{v1, .*v8\\}  rho 0: independent$", out)))
  expect_true(any(grepl("^  2: \\{w1, w2\\}  rho [0-9.]+$", out)))
  # The note of one class counts the dependent blocks only.
  expect_match(text, "variables are associated: 1 block of dependent variables", fixed = TRUE)

  s <- summary(fit)
  expect_identical(s$blocks$block, c(NA, 1L, 2L))
  expect_identical(s$blocks$independent, c(TRUE, TRUE, FALSE))
  so <- capture.output(print(s))
  expect_true(any(grepl("class 1, block 1 (8 variables, rho 0: independent): v1", so, fixed = TRUE)))
  expect_true(any(grepl("^  class 1, block 2 \\(2 variables, rho [0-9.]+\\): w1, w2$", so)))

  cf <- coef(fit)
  expect_identical(unique(cf$block[cf$variable %in% "u"]), NA_integer_)
  expect_identical(unique(cf$block[cf$variable %in% paste0("v", 1:8)]), 1L)
  expect_identical(unique(cf$block[cf$variable %in% c("w1", "w2")]), 2L)
  expect_identical(cf$block, tidy(fit)$block)
  # The tau and delta of the block of rho 0 change nothing; its alpha do.
  one <- cf$block %in% 1L
  expect_false(any(cf$identified[one & cf$kind %in% c("tau", "delta")]))
  expect_true(all(cf$identified[one & cf$kind %in% c("alpha", "rho")]))
  expect_true(all(cf$identified[cf$block %in% 2L]))
})

test_that("a block's variables are cut only when two or more would be hidden, and wrapped otherwise", {
  long <- c("pathologist_Clarke_rating", "pathologist_Anderson_rating", "pathologist_Bishop_rating")
  cases <- list(
    list(vars = long[1:2], width = 60L, cut = FALSE),
    list(vars = long[1:3], width = 90L, cut = FALSE),
    list(vars = c(long, paste0(long, "_again")), width = 60L, cut = TRUE),
    list(vars = c("a", "b"), width = 60L, cut = FALSE))
  for (cs in cases) {
    lines <- Zelkora:::block_line("  1: ", cs$vars, "  rho 0.500", cs$width)
    text <- paste(lines, collapse = " ")
    label <- paste(cs$vars, collapse = ",")
    expect_lte(max(nchar(lines)), cs$width)
    expect_true(startsWith(lines[1], "  1: {"), label = label)
    expect_match(text, "\\}\\s+rho 0\\.500$", label = label)
    if (cs$cut) {
      expect_length(lines, 1L)
      hidden <- as.integer(sub(".*\\.\\.\\. and ([0-9]+) more\\}.*", "\\1", text))
      expect_gte(hidden, 2L)
      expect_identical(sum(vapply(cs$vars, grepl, logical(1), text, fixed = TRUE)), length(cs$vars) - hidden)
    } else {
      for (v in cs$vars) expect_match(text, v, fixed = TRUE)
      expect_false(grepl("more}", text, fixed = TRUE))
    }
  }
})

test_that("counts print as whole numbers and probabilities with fixed decimals", {
  fit <- rho0_fit()
  cmp <- capture.output(print(summary(fit)$comparison))
  expect_match(grep("^nbcluster", cmp, value = TRUE), "^nbcluster +1 +1$")
  expect_match(grep("^nb_param", cmp, value = TRUE), "^nb_param +[0-9]+ +[0-9]+$")
  expect_identical(summary(fit)$comparison["nb_param", "searched"], as.numeric(fit$nb_param))

  p <- fitted(fit)
  expect_identical(unclass(p), fit$posterior)
  p[1, 1] <- 3.3e-247
  shown <- capture.output(print(p[1:2, , drop = FALSE]))
  expect_false(any(grepl("e-", shown)))
  expect_match(shown[2], "0\\.0000$")
  probs <- response_probabilities(fit)
  expect_true(all(vapply(probs, function(m) all(abs(rowSums(m) - 1) < 1e-12), logical(1))))
  probs$u[1, 1] <- 1e-300
  expect_match(capture.output(print(probs$u))[2], " 0\\.0000 ")
})

test_that("the structure plot writes the blocks' numbers in their cells", {
  fit <- rho0_fit()
  grDevices::pdf(NULL, width = 10, height = 4)
  on.exit(grDevices::dev.off(), add = TRUE)
  grDevices::dev.control("enable")
  plot(fit, which = "structure")
  # The labels of the cells: the one text call of the display list whose
  # labels hold "number\nrho".
  calls <- lapply(grDevices::recordPlot()[[1]], `[[`, 2L)
  labels <- Filter(function(a) is.character(a) && any(grepl("\n", a)), unlist(lapply(calls, as.list), FALSE))
  expect_length(labels, 1L)
  expect_identical(as.vector(sub("\n.*", "", labels[[1]])), c("", rep("1", 8), "2", "2"))
})
