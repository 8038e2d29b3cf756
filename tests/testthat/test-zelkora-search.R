# The search of zelkora(): the run entry with its climb after the chain,
# the informed starting structures, the adaptive runs and their stopping
# rule, the message about runs that missed the best, and the fixed restarts
# of earlier versions.

# One searched run of the adaptive search through the entry that zelkora()
# calls: a start per class and a climb budget.
# `...`: further elements of the run (starts).
search_entry <- function(x, m, K, start, p, seed, refine, tol = 1e-6, maxit = 1000L, threads = 1L, ...)
  .Call("zelkora_fit_runs", x, m, list(c(list(nbcluster = as.integer(K), sigma = as.double(seq_len(ncol(x)) - 1),
                                              nb_iter_stop = as.integer(p), seed = as.integer(seed), start = start,
                                              refine = refine), list(...))),
        tol, as.integer(maxit), as.integer(threads), NULL, FALSE, NULL, NULL, NULL, PACKAGE = "Zelkora")[[1]]

# zk_pair_data() in the column order of the core (decreasing numbers of
# levels): u5, z4, y3, x2; class 1 pairs z4 and y3.
pair_codes <- function() {
  x <- zk_pair_data(600, 3)[c("u5", "z4", "y3", "x2")]
  codes <- vapply(x, as.integer, integer(nrow(x)))
  storage.mode(codes) <- "double"
  list(x = codes, m = as.double(lengths(lapply(x, levels))))
}

test_that("the climb after the chain finds a dependent pair that the chain never visited", {
  d <- pair_codes()
  alone <- matrix(as.double(0:3), 2, 4, byrow = TRUE)
  # No chain at all (patience 0): only the climb can group variables.
  r <- search_entry(d$x, d$m, 2, alone, 0, 5, refine = 200)
  expect_gte(r$refine$moves, 1L)
  # search_bic is the BIC after the climb, before polishing.
  expect_gt(r$search_bic, r$refine$chain_bic + 0.001)
  expect_gte(r$bic, r$search_bic)
  expect_lte(r$refine$fits, 200)
  paired <- apply(r$sigma, 1, function(s) s[2] == s[3] && length(unique(s)) == 3L)
  expect_identical(sum(paired), 1L)
  # The polished result is what the fields say.
  expect_equal(r$bic, r$likelihood - 0.5 * r$nb_param * log(600), tolerance = 1e-10)
  # The same on several threads (the destinations of a variable are fitted
  # at the same time).
  expect_identical(search_entry(d$x, d$m, 2, alone, 0, 5, refine = 200, threads = 3L), r)
  # The budget is a multiple of the chain's fits (here its one initial fit).
  short <- search_entry(d$x, d$m, 2, alone, 0, 5, refine = 3)
  expect_identical(short$refine$chain_fits, 1)
  expect_identical(short$refine$fits, 3)
})

test_that("without the climb a run with a start per class is the fit entry's run", {
  d <- pair_codes()
  for (seed in c(2L, 9L)) {
    fit <- .Call("zelkora_fit", d$x, d$m, 2L, as.double(0:3), 10L, seed, 1e-6, 1000L, NULL, FALSE, PACKAGE = "Zelkora")
    run <- search_entry(d$x, d$m, 2, matrix(as.double(0:3), 2, 4, byrow = TRUE), 10, seed, refine = 0)
    expect_identical(run$refine$moves, 0L)
    expect_gt(run$refine$chain_fits, 10)
    expect_identical(run$refine$fits, 0)
    expect_identical(run$refine$chain_bic, run$search_bic)
    expect_identical(run[names(fit)], fit)
  }
  # Rows of the start are used per class: class 2 starting with every
  # variable in one block is another run than class 2 starting alone.
  mixed <- rbind(as.double(0:3), c(0, 0, 0, 0))
  other <- search_entry(d$x, d$m, 2, mixed, 0, 2, refine = 0)
  expect_identical(unname(other$sigma[2, ]), c(0, 0, 0, 0))
})

test_that("a malformed start or climb budget is rejected, naming the run and the element", {
  d <- pair_codes()
  ok <- matrix(as.double(0:3), 2, 4, byrow = TRUE)
  cases <- list(
    list(ok[1, , drop = FALSE], 1, "^runs\\[\\[1\\]\\]: start: 1 x 4 labels but nbcluster is 2"),
    list(as.double(0:3), 1, "^runs\\[\\[1\\]\\]: start: not a matrix"),
    list(matrix(c(0, 4, 0, 0, 0, 0, 0, 0), 2), 1, "^runs\\[\\[1\\]\\]: start\\[2, 1\\] is 4; labels must be whole numbers 0 \\.\\.\\. 3$"),
    list(matrix(c(0, 0.5, 0, 0, 0, 0, 0, 0), 2), 1, "^runs\\[\\[1\\]\\]: start\\[2, 1\\] is 0\\.5"),
    list(matrix(c(0, NA, 0, 0, 0, 0, 0, 0), 2), 1, "^runs\\[\\[1\\]\\]: start\\[2, 1\\] is NA; labels must be whole numbers 0 \\.\\.\\. 3$"),
    list(ok, -1, "^runs\\[\\[1\\]\\]: refine is -1; it must lie in 0 \\.\\.\\. 1e\\+?0?6$"),
    list(ok, NA_real_, "^runs\\[\\[1\\]\\]: refine is missing$"))
  for (cs in cases)
    expect_error(search_entry(d$x, d$m, 2, cs[[1]], 3, 1, refine = cs[[2]]), cs[[3]], info = cs[[3]])
  starts <- list(list(0L, "^runs\\[\\[1\\]\\]: starts is 0; it must lie in 1 \\.\\.\\. 10000$"),
                 list(NA_integer_, "^runs\\[\\[1\\]\\]: starts is missing$"),
                 list(1:2, "expecting a single value"))
  for (cs in starts)
    expect_error(search_entry(d$x, d$m, 2, ok, 3, 1, refine = 0, starts = cs[[1]]), cs[[2]], info = cs[[2]])
})

test_that("a searched run's chain starts from the best of its fresh starts, the same on any thread count", {
  d <- pair_codes()
  alone <- matrix(as.double(0:3), 2, 4, byrow = TRUE)
  # Without iterations or climb the chain's result is its initial fit. The
  # first start is the one start of a plain run, so the best of several is
  # at least as good, and better on some seed.
  gain <- 0
  for (seed in 1:6) {
    one <- search_entry(d$x, d$m, 2, alone, 0, seed, refine = 0)
    many <- search_entry(d$x, d$m, 2, alone, 0, seed, refine = 0, starts = 6L)
    expect_identical(search_entry(d$x, d$m, 2, alone, 0, seed, refine = 0, starts = 1L), one)
    expect_gte(many$refine$chain_bic, one$refine$chain_bic)
    gain <- max(gain, many$refine$chain_bic - one$refine$chain_bic)
  }
  expect_gt(gain, 0.001)
  # A whole run with its chain and climb: reproducible and thread-free.
  r <- search_entry(d$x, d$m, 2, alone, 10, 3, refine = 1.5, starts = 5L)
  expect_identical(search_entry(d$x, d$m, 2, alone, 10, 3, refine = 1.5, starts = 5L, threads = 3L), r)
})

test_that("the merges and splits of classes after the climb: off changes nothing, on is thread-free", {
  d <- pair_codes()
  alone <- matrix(as.double(0:3), 3, 4, byrow = TRUE)
  bad <- list(list(-1L, "^runs\\[\\[1\\]\\]: merge_splits is -1; it must lie in 0 \\.\\.\\. 10000$"),
              list(10001L, "^runs\\[\\[1\\]\\]: merge_splits is 10001; it must lie in 0 \\.\\.\\. 10000$"),
              list(NA_integer_, "^runs\\[\\[1\\]\\]: merge_splits is missing$"),
              list(1:2, "expecting a single value"))
  for (cs in bad)
    expect_error(search_entry(d$x, d$m, 3, alone, 3, 1, refine = 1, merge_splits = cs[[1]]), cs[[2]], info = cs[[2]])
  gain <- 0
  for (seed in c(4L, 8L)) {
    plain <- search_entry(d$x, d$m, 3, alone, 10, seed, refine = 1.5, starts = 2L)
    off <- search_entry(d$x, d$m, 3, alone, 10, seed, refine = 1.5, starts = 2L, merge_splits = 0L)
    expect_identical(off, plain)
    expect_identical(off$refine$merge_split_fits, 0)
    on <- search_entry(d$x, d$m, 3, alone, 10, seed, refine = 1.5, starts = 2L, merge_splits = 12L)
    # Three classes give three ways (each pair merged, the third split), per round.
    expect_gte(on$refine$merge_split_fits, 3)
    rounds <- min(on$refine$merge_split_moves + 1, 3)
    expect_identical(on$refine$merge_split_fits, 3 * rounds)
    # The same chain and first climb, then moves that only ever raise the
    # BIC; the same run on several threads.
    expect_identical(on$refine$chain_bic, plain$refine$chain_bic)
    expect_gte(on$search_bic, plain$search_bic)
    gain <- max(gain, on$search_bic - plain$search_bic)
    expect_identical(search_entry(d$x, d$m, 3, alone, 10, seed, refine = 1.5, starts = 2L, merge_splits = 12L,
                                  threads = 3L), on)
  }
  # On one of these seeds a move lifts the run out of the chain's classification.
  expect_gt(gain, 1)
  # Two classes: nothing to merge and split, the run is the plain one.
  two <- alone[1:2, ]
  expect_identical(search_entry(d$x, d$m, 2, two, 10, 3, refine = 1.5, merge_splits = 12L),
                   search_entry(d$x, d$m, 2, two, 10, 3, refine = 1.5))
})

test_that("the moves of several variables after the climb: off changes nothing, on only gains and is thread-free", {
  d <- pair_codes()
  alone <- matrix(as.double(0:3), 2, 4, byrow = TRUE)
  bad <- list(list(-1L, "^runs\\[\\[1\\]\\]: rounds_of_groups is -1; it must lie in 0 \\.\\.\\. 10000$"),
              list(NA_integer_, "^runs\\[\\[1\\]\\]: rounds_of_groups is missing$"))
  for (cs in bad)
    expect_error(search_entry(d$x, d$m, 2, alone, 3, 1, refine = 1, rounds_of_groups = cs[[1]]), cs[[2]],
                 info = cs[[2]])
  fitted <- 0
  for (seed in c(3L, 6L)) {
    plain <- search_entry(d$x, d$m, 2, alone, 10, seed, refine = 1.5, starts = 2L)
    off <- search_entry(d$x, d$m, 2, alone, 10, seed, refine = 1.5, starts = 2L, rounds_of_groups = 0L)
    expect_identical(off, plain)
    expect_identical(off$refine$group_fits, 0)
    on <- search_entry(d$x, d$m, 2, alone, 10, seed, refine = 1.5, starts = 2L, rounds_of_groups = 10L)
    # Their budget is a third of the climb's.
    expect_lte(on$refine$group_fits, floor(floor(1.5 * on$refine$chain_fits) / 3))
    fitted <- fitted + on$refine$group_fits
    # The same chain and first climb, then moves that only ever raise the BIC.
    expect_identical(on$refine$chain_bic, plain$refine$chain_bic)
    expect_identical(on$refine$fits, plain$refine$fits)
    expect_gte(on$search_bic, plain$search_bic)
    expect_identical(search_entry(d$x, d$m, 2, alone, 10, seed, refine = 1.5, starts = 2L, rounds_of_groups = 10L,
                                  threads = 3L), on)
  }
  expect_gt(fitted, 0)
})

test_that("the steps on the correspondences after the climb and in its candidates: off is the plain run, on is thread-free", {
  d <- pair_codes()
  alone <- matrix(as.double(0:3), 2, 4, byrow = TRUE)
  bad <- list(list("rounds_of_paths", -1L, "^runs\\[\\[1\\]\\]: rounds_of_paths is -1; it must lie in 0 \\.\\.\\. 10000$"),
              list("path_iterations", 10001L,
                   "^runs\\[\\[1\\]\\]: path_iterations is 10001; it must lie in 0 \\.\\.\\. 10000$"),
              list("redraws_of_groups", NA_integer_, "^runs\\[\\[1\\]\\]: redraws_of_groups is missing$"),
              list("path_iterations", 1:2, "expecting a single value"))
  for (cs in bad)
    expect_error(do.call(search_entry, c(list(d$x, d$m, 2, alone, 3, 1, refine = 1), stats::setNames(cs[2], cs[[1]]))),
                 cs[[3]], info = cs[[3]])
  swept <- 0
  for (seed in c(3L, 6L)) {
    plain <- search_entry(d$x, d$m, 2, alone, 10, seed, refine = 1, starts = 2L)
    expect_identical(search_entry(d$x, d$m, 2, alone, 10, seed, refine = 1, starts = 2L, rounds_of_paths = 0L,
                                  path_iterations = 0L, redraws_of_groups = 2L), plain)
    expect_identical(plain$refine$path_sweeps, 0)
    # Rounds after the climb: the same chain and first climb, then steps
    # that only ever raise the BIC.
    on <- search_entry(d$x, d$m, 2, alone, 10, seed, refine = 1, starts = 2L, rounds_of_paths = 3L)
    expect_identical(on$refine$chain_bic, plain$refine$chain_bic)
    expect_gte(on$refine$fits, plain$refine$fits)
    expect_gte(on$search_bic, plain$search_bic)
    expect_lte(on$refine$path_moves, 3)
    swept <- swept + on$refine$path_sweeps
    # In the climb's candidates: the same chain, a climb of its own budget.
    climb <- search_entry(d$x, d$m, 2, alone, 10, seed, refine = 1, starts = 2L, rounds_of_paths = 3L,
                          path_iterations = 6L, rounds_of_groups = 10L, redraws_of_groups = 0L)
    expect_identical(climb$refine$chain_bic, plain$refine$chain_bic)
    expect_lte(climb$refine$fits, floor(climb$refine$chain_fits))
    expect_gte(climb$search_bic, climb$refine$chain_bic)
    expect_identical(search_entry(d$x, d$m, 2, alone, 10, seed, refine = 1, starts = 2L, rounds_of_paths = 3L,
                                  path_iterations = 6L, rounds_of_groups = 10L, redraws_of_groups = 0L,
                                  threads = 3L), climb)
  }
  expect_gt(swept, 0)
})

test_that("zelkora()'s adaptive search is the core's analysis of its plan, to the bit, with the core's defaults", {
  # The shipped CSV copy of gss82, which the C++ tests analyse the same way
  # (tests/cpp/test_adaptive.cpp).
  x <- utils::read.csv(system.file("extdata", "gss82.csv", package = "Zelkora"))
  x[] <- lapply(x, factor)
  fit <- suppressMessages(zelkora(x, 1:3, seed = 7, threads = 2))
  # What zelkora() hands the core: its columns in decreasing numbers of
  # levels, each distinct row once, and the plan of its runs.
  prep <- Zelkora:::prepare_input(x, NULL, "marginal", TRUE)
  ord <- order(-prep$modalities, seq_along(prep$modalities))
  comp <- Zelkora:::compress_rows(prep$codes, NULL)
  codes <- comp$profiles[, ord, drop = FALSE]
  storage.mode(codes) <- "double"
  alone <- as.double(seq_along(ord) - 1L)
  def <- Zelkora:::search_defaults()
  tasks <- Zelkora:::run_plan(1:3, def$nb_restart, def$nb_iter_stop, alone, alone, 7)
  for (threads in c(1L, 3L)) {
    res <- .Call("zelkora_analysis", codes, as.double(prep$modalities[ord]), lapply(tasks, Zelkora:::analysis_task),
                 NULL, 1e-6, 1000L, threads, comp$counts, FALSE, NULL, NULL, NULL, PACKAGE = "Zelkora")
    made <- !vapply(res, is.null, logical(1))
    key <- function(t) sprintf("%d %s %d", t$nbcluster, t$structure, t$run)
    native <- stats::setNames(vapply(res[made], `[[`, numeric(1), "bic"), vapply(tasks[made], key, ""))
    rows <- sprintf("%d %s %d", fit$criteria$nbcluster, fit$criteria$structure, fit$criteria$run)
    expect_setequal(rows, names(native))
    expect_identical(fit$criteria$bic, unname(native[rows]), info = threads)
  }
  expect_identical(fit$bic, max(fit$criteria$bic))
  # The numbers the C++ test of the same analysis gets from the core
  # (tests/cpp/test_adaptive.cpp, TheDefaultAnalysisOfGss82IsThatOfZelkoraToTheBit).
  expect_identical(vapply(tasks, `[[`, 0L, "seed"),
                   c(2099865043L, 496898524L, 1046923970L, 1460599002L, 712340872L, 737622851L, 1171724456L,
                     1947538863L, 260506171L, 2086228236L, 598887316L, 2133321714L, 2099122383L, 545619344L,
                     2023054523L, 773079940L, 797585254L, 1629083863L, 2139212388L, 1453683960L, 1286234568L,
                     1115385809L, 1736069582L, 354668793L))
  expect_identical(fit$criteria$bic,
                   c(-2806.7676651036836, -2806.7676575354603, -2893.5048021287998, -2893.5048021287998,
                     -2893.5048021287998, -2893.5048021287998, -2815.3164222690502, -2809.5553277501335,
                     -2812.854609436637, -2809.5553272040297, -2829.3643555502904, -2829.3643549471035,
                     -2829.3643544853385, -2829.3643548386981, -2825.4628887204949, -2825.4628889315036,
                     -2826.6563872011557, -2826.6566345249421, -2833.1482701469449, -2833.1483155718197))
  # The independence runs, then for every K the searched runs from sigma_init
  # and from the informed start, the later ones from the best so far.
  searched <- fit$criteria[fit$criteria$structure == "searched", ]
  expect_identical(unique(searched$start[searched$run <= 2L]), c("sigma_init", "informed"))
  expect_true(all(searched$start[searched$run > 2L] == "best so far"))
})

test_that("the association of the search is the weighted Cramer's V computed in R", {
  cramer <- function(codes, w) {
    storage.mode(codes) <- "integer"
    .Call("zelkora_cramer", codes, as.double(w), PACKAGE = "Zelkora")
  }
  set.seed(11)
  n <- 250
  a <- sample(1:4, n, TRUE)
  base <- cbind(a, (a %% 3L) + 1L, sample(1:2, n, TRUE), sample(1:5, n, TRUE), ifelse(runif(n) < 0.7, a, 1L))
  # A level that no row shows (codes 1 and 3 of 3), a column constant on the
  # rows, a column with every answer missing.
  gappy <- base
  gappy[sample(n, 60)] <- 0L
  cases <- list(
    plain = list(base, rep(1, n)),
    weighted = list(base, rexp(n) * rpois(n, 2)),
    tiny_weights = list(base, runif(n) * 1e-6),
    missing = list(gappy, runif(n)),
    unshown_level = list(cbind(base, sample(c(1L, 3L), n, TRUE)), runif(n)),
    constant_and_empty = list(cbind(gappy, 2L, 0L), runif(n)),
    zero_weights_where_answered = list(gappy, ifelse(gappy[, 2] == 0, 1, 0)),
    no_weight = list(base, rep(0, n)),
    # Codes far above the levels a column shows take no larger table.
    sparse_codes = list(cbind(base, ifelse(a > 2, 999999L, 1L)), runif(n))
  )
  for (nm in names(cases)) {
    x <- cases[[nm]][[1]]
    w <- cases[[nm]][[2]]
    native <- cramer(x, w)
    expect_equal(native, cramer_matrix_r(x, w), tolerance = 1e-12, info = nm)
  }
  v <- cramer(base, rep(1, n))
  expect_gt(v[1, 2], 0.99)
  expect_lt(v[1, 3], 0.2)
  expect_identical(diag(v), rep(0, ncol(base)))
  expect_error(.Call("zelkora_cramer", base + 0.5, rep(1, n), PACKAGE = "Zelkora"), "^codes: an integer matrix")
  expect_error(.Call("zelkora_cramer", base, rep(1, n - 1), PACKAGE = "Zelkora"), "^w: one number per row")
  # Codes and weights are checked before anything is sized from them, in
  # the Cramer's V and in the compression into profiles.
  with_code <- function(code) replace(base, 7, code)
  bad <- list(
    list(with_code(-1L), rep(1, n), "^codes: column 1 holds -1 \\(row 7\\); codes are whole numbers 0 \\.\\.\\. 1000000$"),
    list(with_code(NA_integer_), rep(1, n), "^codes: column 1 holds NA \\(row 7\\)"),
    list(with_code(.Machine$integer.max), rep(1, n), "^codes: column 1 holds 2147483647 \\(row 7\\)"),
    list(base, replace(rep(1, n), 3, -2), "\\[3\\] is -2; weights are finite and non-negative$"),
    list(base, replace(rep(1, n), 4, NaN), "\\[4\\] is NaN; weights are finite and non-negative$"),
    list(base, replace(rep(1, n), 5, Inf), "\\[5\\] is Inf; weights are finite and non-negative$"))
  for (b in bad) {
    expect_error(.Call("zelkora_cramer", b[[1]], b[[2]], PACKAGE = "Zelkora"), b[[3]], info = b[[3]])
    expect_error(.Call("zelkora_profiles", b[[1]], b[[2]], PACKAGE = "Zelkora"), b[[3]], info = b[[3]])
  }
})

test_that("the searched runs stop when two agree within 0.5 or the runs are spent, with seeds drawn beforehand", {
  x <- zk_pair_data(400, 8)
  for (cfg in list(list(seed = 3, nb_restart = 4), list(seed = 4, nb_restart = 2))) {
    fit <- suppressMessages(zelkora(x, 1:3, nb_iter_stop = 10, nb_restart = cfg$nb_restart, seed = cfg$seed))
    old <- suppressMessages(zelkora(x, 1:3, nb_iter_stop = 10, nb_restart = cfg$nb_restart, seed = cfg$seed,
                                    search = "restarts"))
    crit <- fit$criteria
    for (K in 1:3) {
      s <- crit[crit$nbcluster == K & crit$structure == "searched", ]
      expect_identical(s$run, seq_len(nrow(s)))
      expect_identical(s$start, c("sigma_init", "informed", rep("best so far", nrow(s) - 2L)))
      agree <- function(r) { b <- sort(s$bic[seq_len(r)], decreasing = TRUE); b[1] - b[2] <= 0.5 }
      n <- nrow(s)
      expect_true(agree(n) || n == 1L + cfg$nb_restart)
      if (n > 2L) for (r in 2:(n - 1L)) expect_false(agree(r))
      # The seed of every run is the one the fixed restarts give the same run.
      o <- old$criteria[old$criteria$nbcluster == K, ]
      expect_identical(s$seed, o$seed[o$structure == "searched"][seq_len(n)])
      expect_identical(crit$seed[crit$nbcluster == K & crit$structure == "independence"],
                       o$seed[o$structure == "independence"])
    }
  }
})

# The searched runs of one K as the native sequence that zelkora() hands
# over: runs 1 and 2 from the given starts, the others from the best so far.
sequence_entry <- function(d, starts, seeds, agree, threads = 1L, report = NULL) {
  runs <- lapply(seq_along(seeds), function(r) {
    run <- list(nbcluster = 2L, sigma = as.double(0:3), nb_iter_stop = 4L, seed = as.integer(seeds[r]),
                refine = 1.5, group = 1L, agree = agree)
    if (r <= length(starts)) run$start <- starts[[r]]
    run
  })
  .Call("zelkora_fit_runs", d$x, d$m, runs, 1e-6, 1000L, as.integer(threads), NULL, FALSE, report,
        NULL, NULL, PACKAGE = "Zelkora")
}

test_that("a sequence of searched runs starts each later run from its best structure so far, until two agree", {
  d <- pair_codes()
  starts <- list(matrix(as.double(0:3), 2, 4, byrow = TRUE), rbind(c(0, 1, 1, 2), c(0, 0, 1, 1)))
  seeds <- c(11L, 12L, 13L, 14L)
  # Two runs never agree within -1: every run is made.
  all4 <- sequence_entry(d, starts, seeds, agree = -1)
  expect_false(any(vapply(all4, is.null, logical(1))))
  # Each later run is the run made alone from the best structure before it,
  # its labels renumbered in their order of first appearance per class.
  compact <- function(sigma) t(apply(sigma, 1L, function(s) match(s, unique(s)) - 1))
  for (r in 3:4) {
    best <- all4[[which.max(vapply(all4[seq_len(r - 1L)], `[[`, numeric(1), "bic"))]]
    alone <- search_entry(d$x, d$m, 2, compact(best$sigma), 4, seeds[r], refine = 1.5)
    expect_identical(all4[[r]], alone)
  }
  # Any two runs agree within Inf: the first two settle the sequence.
  two <- sequence_entry(d, starts, seeds, agree = Inf)
  expect_identical(two[1:2], all4[1:2])
  expect_null(two[[3]])
  expect_null(two[[4]])
  # Threads change neither the runs made nor their results, also on 8
  # threads, which leave room to make run 4 together with run 3.
  for (th in c(3L, 8L)) expect_identical(sequence_entry(d, starts, seeds, agree = -1, threads = th), all4, info = th)
  # Every run made is reported once, with the result returned and the
  # time it took, within the time of the call on its two threads.
  seen <- list()
  took <- system.time(out <- sequence_entry(d, starts, seeds, agree = -1, threads = 2L,
    report = function(i, res, seconds) seen[[length(seen) + 1L]] <<- list(i = i, res = res, s = seconds)))
  expect_identical(sort(vapply(seen, `[[`, integer(1), "i")), 1:4)
  for (s in seen) expect_identical(s$res, out[[s$i]])
  seconds <- vapply(seen, `[[`, numeric(1), "s")
  expect_true(all(seconds > 0))
  expect_lte(sum(seconds), 2 * took[["elapsed"]] + 0.1)
  # With these seeds run 3 does not beat runs 1 and 2 but comes within 40
  # of the best where run 2 was not: on 8 threads, the run 4 made with run
  # 3 is the sequence's own when every run is made, and is neither returned
  # nor reported when the runs agree within 40 after run 3.
  seeds <- 51:54
  top2 <- function(b) diff(sort(b, decreasing = TRUE)[2:1])
  one <- sequence_entry(d, starts, seeds, agree = -1)
  b <- vapply(one, `[[`, numeric(1), "bic")
  expect_lt(b[3], max(b[1:2]))
  expect_gt(top2(b[1:2]), 40)
  expect_lt(top2(b[1:3]), 40)
  expect_identical(sequence_entry(d, starts, seeds, agree = -1, threads = 8L), one)
  seen <- list()
  three <- sequence_entry(d, starts, seeds, agree = 40, threads = 8L,
                          report = function(i, res, seconds) seen[[length(seen) + 1L]] <<- i)
  expect_identical(three[1:3], one[1:3])
  expect_null(three[[4]])
  expect_identical(sort(unlist(seen)), 1:3)
})

test_that("malformed sequences of runs are rejected, naming the run and the element", {
  d <- pair_codes()
  run <- function(...) utils::modifyList(list(nbcluster = 2L, sigma = as.double(0:3), nb_iter_stop = 2L, seed = 1L,
                                              start = matrix(as.double(0:3), 2, 4, byrow = TRUE), refine = 1,
                                              group = 1L, agree = 0.5), list(...))
  bare <- function(...) { r <- run(...); r$start <- NULL; r }
  cases <- list(
    list(list(run(agree = NULL)), "^runs\\[\\[1\\]\\]: no element agree$"),
    list(list(run(group = 0L)), "^runs\\[\\[1\\]\\]: group is 0; groups are numbered from 1$"),
    list(list(run(agree = NA_real_)), "^runs\\[\\[1\\]\\]: agree is missing$"),
    list(list(bare()), "^runs\\[\\[1\\]\\]: the first run of group 1 has no start$"),
    list(list(run(), run(nbcluster = 3L, start = matrix(as.double(0:3), 3, 4, byrow = TRUE))),
         "^runs\\[\\[2\\]\\]: nbcluster 3 but group 1 holds runs of nbcluster 2$"),
    list(list(run(), bare(), run()), "^runs\\[\\[3\\]\\]: a start after a run of group 1 without one$"))
  for (cs in cases)
    expect_error(.Call("zelkora_fit_runs", d$x, d$m, cs[[1]], 1e-6, 10L, 1L, NULL, FALSE, NULL, NULL, NULL, PACKAGE = "Zelkora"),
                 cs[[2]], info = cs[[2]])
  expect_error(.Call("zelkora_fit_runs", d$x, d$m, list(run()), 1e-6, 10L, 1L, NULL, FALSE, "f", NULL, NULL, PACKAGE = "Zelkora"),
               "^report: not a function$")
})

test_that("a run is reported while others go on, and an error of the report stops them all", {
  d <- pair_codes()
  endless <- list(nbcluster = 2L, sigma = as.double(0:3), nb_iter_stop = 1e6L, seed = 1L)
  quick <- list(nbcluster = 1L, sigma = as.double(0:3), nb_iter_stop = 0L, seed = 2L)
  # Were the quick run reported only once the endless one ends, the time
  # limit would end the call instead of the report.
  setTimeLimit(elapsed = 60, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf), add = TRUE)
  expect_error(.Call("zelkora_fit_runs", d$x, d$m, list(endless, quick), 1e-6, 10L, 2L, NULL, FALSE,
                     function(i, res, seconds) stop("reported run ", i, " with nbcluster ", res$nbcluster), NULL,
                     NULL, PACKAGE = "Zelkora"),
               "reported run 2 with nbcluster 1")
  setTimeLimit(elapsed = Inf)
  # The next call runs as usual.
  again <- .Call("zelkora_fit_runs", d$x, d$m, list(quick), 1e-6, 10L, 2L, NULL, FALSE, NULL, NULL, NULL, PACKAGE = "Zelkora")
  expect_identical(again[[1]]$nbcluster, 1L)
})

test_that("the message about runs that missed the best is about the selected K and its searched runs only", {
  crit <- function(K, structure, bic, selected) data.frame(nbcluster = K, structure = structure, bic = bic,
                                                           selected = selected, converged = TRUE, iterations = 1L)
  s <- "searched"; i <- "independence"
  cases <- list(
    # The selected K has one searched run of three at its best: a message.
    list(crit(c(2, 2, 2, 2), c(s, s, s, i), c(-10, -12, -13, -20), c(TRUE, FALSE, FALSE, FALSE)),
         "K = 2: only 1 of 3 searched runs reached the best BIC (-10.00); more runs (nb_restart) may find a better fit"),
    # Two searched runs at the best: none.
    list(crit(c(2, 2, 2), c(s, s, i), c(-10, -10 - 1e-9, -20), c(TRUE, FALSE, FALSE)), character()),
    # A second run within 0.5 of the best agrees with it (the search of K
    # settles there): none; 0.6 below it, it does not.
    list(crit(c(2, 2, 2), c(s, s, s), c(-10, -10.4, -30), c(TRUE, FALSE, FALSE)), character()),
    list(crit(c(2, 2, 2), c(s, s, s), c(-10, -10.6, -30), c(TRUE, FALSE, FALSE)),
         "K = 2: only 1 of 3 searched runs reached the best BIC (-10.00); more runs (nb_restart) may find a better fit"),
    # Another K missed its best: none, it was not selected.
    list(crit(c(1, 1, 2, 2), c(s, s, s, s), c(-30, -31, -10, -10), c(FALSE, FALSE, TRUE, FALSE)), character()),
    # Independence runs at the best do not count as searched runs that reached it.
    list(crit(c(1, 1, 1), c(s, s, i), c(-12, -10, -10), c(FALSE, TRUE, FALSE)),
         "K = 1: only 1 of 2 searched runs reached the best BIC (-10.00); more runs (nb_restart) may find a better fit"),
    # A single searched run tells nothing.
    list(crit(c(1, 1), c(s, i), c(-10, -11), c(TRUE, FALSE)), character()))
  for (cs in cases) {
    msgs <- character()
    withCallingHandlers(Zelkora:::report_runs(cs[[1]], polish = TRUE),
                        message = function(m) {
                          msgs <<- c(msgs, sub("\n$", "", conditionMessage(m)))
                          invokeRestart("muffleMessage")
                        })
    expect_identical(msgs, cs[[2]])
  }
})

test_that("search = \"restarts\" with the former defaults gives the former results exactly", {
  ref_file <- file.path("..", "..", "bench", "fingerprints", "60e3550.rds")
  skip_if_not(file.exists(ref_file), "the recorded results are not in this tree")
  ref <- readRDS(ref_file)
  for (nm in c("carcinoma", "dentistry", "values")) {
    e <- new.env()
    utils::data(list = nm, package = "Zelkora", envir = e)
    fit <- suppressMessages(suppressWarnings(zelkora(get(nm, envir = e), nbcluster = 1:3, seed = 1L,
                                                     search = "restarts", nb_restart = 3, nb_iter_stop = 100)))
    fit$call <- NULL
    # Fields added to the object since (list elements, criteria columns) are
    # left out; every recorded one must be identical.
    recorded <- function(r, x) {
      if (!is.list(r) || is.null(names(r)) || !all(names(r) %in% names(x))) return(x)
      out <- x[names(r)]
      for (n in names(r)) out[n] <- list(recorded(r[[n]], x[[n]]))
      out
    }
    want <- ref[[paste0("zelkora/", nm)]]
    expect_identical(recorded(want, unclass(fit)), want, info = nm)
  }
})

test_that("the analysis entry refuses malformed settings and plans, naming them", {
  d <- pair_codes()
  run <- function(searched, number, K = 2L)
    list(nbcluster = K, sigma = as.double(0:3), seed = 1L, searched = searched, run = number)
  plan <- list(run(TRUE, 1L), run(TRUE, 2L), run(FALSE, 1L))
  call <- function(settings, runs = plan)
    .Call("zelkora_analysis", d$x, d$m, runs, settings, 1e-6, 10L, 1L, NULL, FALSE, NULL, NULL, NULL, PACKAGE = "Zelkora")
  cases <- list(
    list(list(bogus = 1), "^settings: no setting bogus$"),
    list(list(starts = 0L), "^settings\\$starts is 0; it must lie in 1 \\.\\.\\. 10000$"),
    list(list(refine = -1), "^settings\\$refine is -1; it must lie in 0 \\.\\.\\. 1000000$"),
    list(list(link = 2), "^settings\\$link is 2; it must lie in 0 \\.\\.\\. 1$"),
    list(list(nb_iter_stop = NA_integer_), "^settings\\$nb_iter_stop is missing$"),
    list(list(1), "^settings: the elements have no names$"),
    list("a", "^settings: not a list$"))
  for (cs in cases) expect_error(call(cs[[1]]), cs[[2]], info = cs[[2]])
  expect_error(call(NULL, c(plan, list(run(TRUE, 2L)))), "^runs\\[\\[4\\]\\]: a second searched run 2 of nbcluster 2$")
  expect_error(call(NULL, list(run(NA, 1L))), "^runs\\[\\[1\\]\\]: searched must be TRUE or FALSE$")
  expect_error(call(NULL, list(run(TRUE, 0L))), "^runs\\[\\[1\\]\\]: run is 0; runs are numbered from 1$")
  expect_error(call(NULL, list(run(TRUE, 1L), run(TRUE, 2L))),
               "^the searched runs of 2 classes have no independence run$")
  # Settings given are those the runs make: a patience of 0 leaves the
  # chain without an iteration, and the default plan is made in full.
  quick <- call(list(nb_iter_stop = 0L, refine = 0))
  expect_identical(quick[[1]]$refine$chain_fits, 5)
  expect_true(all(!vapply(quick, is.null, logical(1))))
})
