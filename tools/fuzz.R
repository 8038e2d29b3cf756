# Bounded fuzzing of every way R can enter the native core.
#
#   Rscript tools/fuzz.R --cases N [--seed S] [--batch B] [--timeout T]
#                        [--mem-mb M] [--out FILE] [--quiet] [--self-test]
#
# Generates N argument sets, most of them malformed (wrong types, lengths and
# dimensions; codes, labels and counts that are 0, negative, huge, NaN, Inf or
# NA; empty matrices, a single row or column; data frames, lists, NULL,
# strings, complex, raw, factors, functions, ...) and some valid, for the
# .Call entries RUVivudazodiz and RUVivudazodiz_seeded, for the internal
# entries zelkora_fit and zelkora_fit_runs (one searched run with a start
# per class and a climb, "search_run"), for the adaptive analysis
# zelkora_analysis (two searched runs and an independence run, "analysis"),
# for the helper entries zelkora_cramer
# and zelkora_profiles and for the user function zelkora() when the installed
# package has them. The cases run in batches, each batch in a child R process
# under a memory limit, each case under a time limit. A child that dies is a
# crash of the R session a user would have lost; its batch is then run again
# one case per process to find the culprit.
#
# Every case must end in an R error with a message or a result. The driver
# prints the count of cases and of their outcomes, writes every crash (with a
# script that reproduces it) to FILE (default build/fuzz-crashes.R) and exits
# with status 1 on any crash or on any case that had to be killed because it
# did not stop at its time limit (the user could not have interrupted it).
#
# --self-test plants one case that kills its process and one that hangs
# beyond reach of the time limit among the generated ones, and succeeds only
# when the driver reports exactly those two (a check of the driver itself).
#
# Valid cases keep nb_iter_stop and nb_restart small, so that they run in
# milliseconds; a few carry huge iteration counts on purpose, to check that
# a long search ends at the time limit with an R condition.
#
# Internally the same script runs a batch when called as
#   Rscript tools/fuzz.R --child BATCH.rds RESULTS.tsv LIMIT

# ---------------------------------------------------------------------------
# Child side: run the cases of one batch, one line of results per case.

clean_text <- function(s, max = 300L) {
  s <- paste(s, collapse = " ")
  s <- gsub("[\t\r\n]+", " ", s)
  s <- iconv(s, to = "UTF-8", sub = "?")
  if (nchar(s, allowNA = TRUE) > max) s <- paste0(substr(s, 1L, max), "...")
  s
}

# Calls the target of one case; `args` is passed as given (quote = TRUE so
# that symbols and calls among the fuzzed values are passed, not evaluated).
call_target <- function(case) {
  if (case$target == "planted-crash") return(tools::pskill(Sys.getpid(), 11L))
  if (case$target == "planted-hang") return(system("sleep 3600"))
  if (case$target == "zelkora") {
    f <- get("zelkora", envir = asNamespace("Zelkora"))
    do.call(f, case$args, quote = TRUE)
  } else if (case$target == "search_run") {
    a <- case$args
    run <- list(nbcluster = a[[3]], sigma = a[[4]], nb_iter_stop = a[[5]], seed = a[[6]], start = a[[9]],
                refine = a[[10]])
    .Call("zelkora_fit_runs", a[[1]], a[[2]], list(run), a[[7]], a[[8]], 1L, if (length(a) >= 11L) a[[11]],
          if (length(a) >= 12L) a[[12]], NULL, NULL, NULL, PACKAGE = "Zelkora")
  } else if (case$target == "analysis") {
    # Two searched runs and an independence run of one K, the patience and
    # the climb's budget in the settings.
    a <- case$args
    at <- function(i) if (length(a) >= i) a[[i]]
    runs <- lapply(list(list(TRUE, 1L), list(TRUE, 2L), list(FALSE, 1L)), function(r)
      list(nbcluster = at(3), sigma = at(4), seed = at(6), searched = r[[1]], run = r[[2]]))
    .Call("zelkora_analysis", at(1), at(2), runs, list(nb_iter_stop = at(5), refine = at(9)), at(7), at(8), 1L,
          at(10), at(11), NULL, NULL, NULL, PACKAGE = "Zelkora")
  } else {
    do.call(.Call, c(list(case$target), case$args, list(PACKAGE = "Zelkora")), quote = TRUE)
  }
}

# What a returned value looks like: a result list must carry a finite BIC to
# count as a plain valid result; otherwise the outcome says what is wrong.
describe_result <- function(res) {
  if (!is.list(res)) return(list(outcome = "result", detail = paste("object of type", typeof(res))))
  bic <- res[["bic"]]
  if (is.null(bic)) return(list(outcome = "result", detail = "list without bic"))
  if (length(bic) != 1L || !is.numeric(bic)) return(list(outcome = "result-bad-bic", detail = "bic is not one number"))
  if (!is.finite(bic)) {
    return(list(outcome = "result-nonfinite-bic",
                detail = sprintf("bic = %s, likelihood = %s", format(bic), format(res[["likelihood"]]))))
  }
  pp <- res[["probapost"]]
  if (!is.null(pp) && !all(is.finite(pp)))
    return(list(outcome = "result-nonfinite-probapost", detail = "probapost holds values that are not finite"))
  list(outcome = "result", detail = "")
}

run_child <- function(batch_file, results_file, limit) {
  cases <- readRDS(batch_file)
  suppressPackageStartupMessages(library(Zelkora))
  cat("READY\n", file = results_file, append = TRUE)
  for (case in cases) {
    cat(sprintf("START\t%d\n", case$id), file = results_file, append = TRUE)
    n_warn <- 0L
    t0 <- proc.time()[["elapsed"]]
    setTimeLimit(elapsed = limit)
    res <- tryCatch(
      withCallingHandlers(call_target(case),
                          warning = function(w) {
                            n_warn <<- n_warn + 1L
                            invokeRestart("muffleWarning")
                          }),
      error = function(e) e)
    setTimeLimit(elapsed = Inf)
    el <- proc.time()[["elapsed"]] - t0
    if (inherits(res, "error")) {
      msg <- tryCatch(clean_text(conditionMessage(res)), error = function(e) "(message not printable)")
      outcome <- if (el >= 0.95 * limit) "timeout" else if (!nzchar(trimws(msg))) "error-without-message" else "error"
      detail <- msg
    } else {
      d <- tryCatch(describe_result(res),
                    error = function(e) list(outcome = "result", detail = "result not inspectable"))
      outcome <- d$outcome
      detail <- d$detail
    }
    rm(res)
    detail <- tryCatch(clean_text(detail), error = function(e) "(message not printable)")
    cat(sprintf("END\t%d\t%s\t%.3f\t%d\t%s\n", case$id, outcome, el, n_warn, detail),
        file = results_file, append = TRUE)
  }
  cat("DONE\n", file = results_file, append = TRUE)
  invisible(NULL)
}

# ---------------------------------------------------------------------------
# Case generation.

pick <- function(x) x[[sample.int(length(x), 1L)]]
chance <- function(p) stats::runif(1L) < p

# A valid problem: small data with codes 1 ... m_j, labels, K <= n, short
# searches. Storage types vary (double or integer) as R code would pass them.
valid_problem <- function() {
  n <- pick(list(1L, 2L, 3L, 5L, 8L, 12L, 20L, 40L, 80L))
  d <- pick(list(1L, 2L, 2L, 3L, 3L, 4L, 5L, 7L))
  if (chance(0.02)) n <- 3000L   # tall: many rows, few distinct ones
  if (chance(0.02)) {            # wide: many variables, few rows (one block
    d <- 60L                     # of 150 variables over 80 rows takes seconds)
    n <- min(n, 8L)
  }
  m <- vapply(seq_len(d), function(j) pick(list(1L, 2L, 2L, 2L, 3L, 3L, 4L, 5L, 6L, 8L)), 1L)
  if (chance(0.03)) m[sample.int(d, 1L)] <- 50L
  x <- vapply(seq_len(d), function(j) sample.int(m[j], n, replace = TRUE), integer(n))
  x <- matrix(x, n, d)
  if (chance(0.1)) x[] <- x[1L, rep(seq_len(d), each = n)]  # identical rows
  # Missing answers (code 0 or NA), which the internal entries take when
  # told so.
  miss <- pick(list(NULL, FALSE, TRUE, TRUE))
  if (isTRUE(miss) && chance(0.6)) x[sample.int(length(x), max(1L, length(x) %/% 4L))] <- pick(list(0L, NA))
  if (isTRUE(miss) && chance(0.2)) x[sample.int(n, 1L), ] <- 0L
  if (chance(0.5)) storage.mode(x) <- "double"
  K <- sample.int(min(n, 4L), 1L)
  s <- switch(pick(list("zero", "own", "random", "gaps")),
              zero = rep(0L, d), own = seq_len(d) - 1L,
              random = sample.int(d, d, replace = TRUE) - 1L,
              gaps = sample(c(0L, 2L, 5L), d, replace = TRUE))
  list(data = x, modalities = if (chance(0.5)) as.numeric(m) else m, nbcluster = if (chance(0.5)) K else as.numeric(K),
       sigma_init = if (chance(0.5)) as.numeric(s) else s, nb_restart = pick(list(0L, 0, 1L, -1)),
       nb_iter_stop = pick(list(1L, 1, 2L, 3)), seed = sample.int(1e6, 1L),
       polish_tol = pick(list(1e-6, 1e-3, 0.1)), polish_maxit = pick(list(0L, 1L, 5L, 20)),
       start = matrix(as.numeric(sample.int(d, K * d, replace = TRUE) - 1L), K, d),
       refine = pick(list(0, 1, 1.5, 4L, 50)),
       counts = if (chance(0.5)) NULL else as.numeric(sample.int(5L, n, replace = TRUE)),
       missing = miss,
       weights = if (chance(0.7)) NULL else sample(0:4, n, replace = TRUE))
}

# Non-numeric and odd objects that any argument may receive.
odd_objects <- function() {
  list(
    "NULL" = NULL, "character" = "a", "character number" = "2", "character vector" = c("1", "2"),
    "list" = list(1, 2), "empty list" = list(), "list of matrix" = list(matrix(1, 2, 2)),
    "data frame" = data.frame(a = 1:3, b = 1:3), "factor" = factor(c("a", "b", "a")),
    "function" = function(x) x, "environment" = new.env(), "formula" = y ~ x, "symbol" = quote(zz),
    "call" = quote(f(x)), "expression" = expression(1 + 1), "complex" = 1 + 2i,
    "raw" = as.raw(c(1, 2)), "logical NA" = NA, "TRUE" = TRUE, "empty numeric" = numeric(0),
    "empty integer" = integer(0), "NA integer" = NA_integer_, "NA real" = NA_real_, "NaN" = NaN, "Inf" = Inf,
    "-Inf" = -Inf, "1e9" = 1e9, "-1e9" = -1e9, "2^31" = 2^31, "-2^31" = -2^31, "2^31-1" = 2^31 - 1,
    "double max" = .Machine$double.xmax, "tiny" = 1e-300, "0" = 0, "-1" = -1, "0.5" = 0.5, "-0.5" = -0.5,
    "2.9" = 2.9, "long vector 1e6" = rep(1, 1e6), "S4-like" = structure(1, class = "foo"),
    "pairlist" = pairlist(a = 1), "matrix 2x2" = matrix(1, 2, 2))
}

bad_count <- function(n) {
  list("0" = 0, "-1" = -1, "1e9" = 1e9, "n+1" = n + 1, "2n" = 2 * n, "NA" = NA, "NA integer" = NA_integer_,
       "NaN" = NaN, "Inf" = Inf, "-Inf" = -Inf, "2^31" = 2^31, "-2^31" = -2^31, "2^31-1" = 2^31 - 1,
       "two values" = c(1, 2), "empty" = numeric(0), "NULL" = NULL, "string" = "2", "letters" = "a",
       "list" = list(2), "0.5" = 0.5, "1.9" = 1.9, "TRUE" = TRUE, "FALSE" = FALSE, "raw" = as.raw(2),
       "complex" = 2 + 0i, "complex imag" = 1 + 5i, "factor" = factor("3"), "matrix" = matrix(2))
}

# Malformed versions of `data`, given the valid problem p.
mutate_data <- function(p) {
  x <- p$data
  n <- nrow(x)
  d <- ncol(x)
  cell <- function(v, label) {
    k <- sample.int(length(x), min(length(x), sample.int(3L, 1L)))
    y <- x
    storage.mode(y) <- "double"
    y[k] <- v
    list(y, paste("cells set to", label))
  }
  m_of <- function(j) as.integer(p$modalities[j])
  choice <- pick(list("cell", "cell", "cell", "cell", "shape", "shape", "type", "odd"))
  if (choice == "cell") {
    j <- sample.int(d, 1L)
    above <- m_of(j) + pick(list(1, 2, 1000))
    r <- pick(list(list(0, "0"), list(-1, "-1"), list(-0.5, "-0.5"), list(0.9, "0.9"), list(2.9, "2.9"),
                   list(1e9, "1e9"), list(-1e9, "-1e9"), list(2^31, "2^31"), list(-2^31 - 1, "-2^31-1"),
                   list(2^31 - 1, "2^31-1"), list(NaN, "NaN"), list(NA, "NA"), list(Inf, "Inf"),
                   list(-Inf, "-Inf"), list(.Machine$double.xmax, "double max"), list(1e-300, "1e-300"),
                   list(above, paste0("m_j+", above - m_of(j)))))
    if (r[[2]] %in% c("2.9", "0.9", "1e-300")) return(cell(r[[1]], r[[2]]))
    y <- x
    storage.mode(y) <- "double"
    y[sample.int(n, 1L), j] <- r[[1]]
    return(list(y, paste("one cell of column", j, "set to", r[[2]])))
  }
  if (choice == "shape") {
    return(pick(list(
      list(x[0, , drop = FALSE], "0 rows"), list(x[, 0, drop = FALSE], "0 columns"),
      list(matrix(numeric(0), 0, 0), "0 x 0"), list(x[1, , drop = FALSE], "first row only"),
      list(x[, 1, drop = FALSE], "first column only"), list(as.vector(x), "dimensions dropped"),
      list(t(x), "transposed"), list(array(x, c(n, d, 1)), "3-d array"), list(array(x, c(length(x))), "1-d array"),
      list(rbind(x, x), "rows doubled"), list(cbind(x, x), "columns doubled"),
      list(matrix(1, 1, 1), "1 x 1"), list(matrix(1, 1, 3000), "1 x 3000"),
      list(structure(x, dimnames = list(NULL, paste0("v", seq_len(d)))), "with dimnames"),
      list(structure(x, class = "foo"), "classed matrix"),
      list(matrix(x, 1, length(x)), "one row of all cells"))))
  }
  if (choice == "type") {
    return(pick(list(
      list(matrix(as.character(x), n, d), "character matrix"),
      list(matrix(as.complex(x), n, d), "complex matrix"),
      list(matrix(as.complex(x) + 1i, n, d), "complex matrix with imaginary part"),
      list(matrix(as.raw(replace(pmin(pmax(x, 0), 255), is.na(x), 0)), n, d), "raw matrix"),
      list(matrix(x > 0, n, d), "logical matrix"),
      list(matrix(NA, n, d), "all NA logical matrix"),
      list(as.data.frame(x), "data frame"),
      list(as.data.frame(lapply(as.data.frame(x), factor)), "data frame of factors"),
      list(lapply(seq_len(d), function(j) x[, j]), "list of columns"),
      list(structure(as.list(x), dim = dim(x)), "list matrix"),
      list(factor(x), "factor"), list(structure(factor(x), dim = dim(x)), "factor with dim"),
      list(as.table(x), "table"))))
  }
  o <- odd_objects()
  k <- sample.int(length(o), 1L)
  list(o[k][[1]], paste("data is", names(o)[k]))
}

# Data frames and matrices as a user hands them to zelkora(): missing
# values, odd column types, unused or empty levels, bad names.
mutate_user_data <- function(df) {
  n <- nrow(df)
  d <- ncol(df)
  as_df <- function(x) if (is.data.frame(x)) x else as.data.frame(x)
  f <- as_df(df)
  j <- sample.int(d, 1L)
  pick(list(
    { g <- f; g[[j]][sample.int(n, 1L)] <- NA; list(g, "one NA cell, missing = \"level\"", "level") },
    { g <- f; g[[j]][sample.int(n, 1L)] <- NA; list(g, "one NA cell, default missing") },
    { g <- f; g[sample.int(n, 1L), ] <- NA; list(g, "a row of NA only, missing = \"marginal\"", "marginal") },
    { g <- f; for (v in seq_len(d)) g[[v]][stats::runif(n) < 0.3] <- NA; list(g, "NA cells in every column") },
    { g <- f; g[[j]] <- rep(NA, n); list(g, "a column of NA only", "level") },
    { g <- f; g[[j]] <- as.character(g[[j]]); list(g, "a character column") },
    { g <- f; g[[j]] <- as.numeric(g[[j]]) + 0.5; list(g, "a column of non-integer numbers") },
    { g <- f; g[[j]] <- g[[j]] == g[[j]][1]; list(g, "a logical column") },
    { g <- f; g[[j]] <- factor(g[[j]], levels = c(levels(factor(g[[j]])), "unused")); list(g, "an unused level") },
    { g <- f; g[[j]] <- factor(rep("", n)); list(g, "a column whose only level is the empty string") },
    { g <- f; g[[j]] <- as.Date("2020-01-01") + seq_len(n); list(g, "a Date column") },
    { g <- f; g[[j]] <- as.complex(as.integer(factor(g[[j]]))); list(g, "a complex column") },
    { g <- f; g[[j]] <- I(as.list(seq_len(n))); list(g, "a list column") },
    { g <- f; names(g)[j] <- ""; list(g, "an empty column name") },
    { g <- f; if (d > 1L) names(g)[2] <- names(g)[1]; list(g, "duplicated column names") },
    { g <- f; g[[j]] <- factor(seq_len(n)); list(g, "a column with a level per row") },
    list(f[0, , drop = FALSE], "no rows"), list(f[, 0, drop = FALSE], "no columns"),
    list(f[1, , drop = FALSE], "one row"), list(as.matrix(f), "character or numeric matrix of the frame"),
    list(as.list(f), "a plain list of columns"), list(unlist(f), "a plain vector")))
}

mutate_vector <- function(v, d, what, label_like) {
  choice <- pick(list("value", "value", "value", "length", "odd"))
  if (choice == "value") {
    j <- sample.int(max(d, 1L), 1L)
    vals <- if (label_like) {
      list("-1" = -1, "-0.5" = -0.5, "-2" = -2, "1e9" = 1e9, "2^31-1" = 2^31 - 1, "2^31" = 2^31,
           "1e6" = 1e6, "-1e9" = -1e9, "NA" = NA, "NaN" = NaN, "Inf" = Inf, "-Inf" = -Inf, "0.7" = 0.7,
           "d" = d, "2d+3" = 2 * d + 3)
    } else {
      list("0" = 0, "-1" = -1, "0.5" = 0.5, "1" = 1, "1e9" = 1e9, "1e6" = 1e6, "1e6+1" = 1e6 + 1, "2^31" = 2^31,
           "2^31-1" = 2^31 - 1, "-2^31" = -2^31, "NA" = NA, "NaN" = NaN, "Inf" = Inf, "-Inf" = -Inf,
           "m-1" = v[j] - 1, "m+0.9" = v[j] + 0.9, "double max" = .Machine$double.xmax)
    }
    k <- sample.int(length(vals), 1L)
    y <- as.numeric(v)
    if (length(y) >= j) y[j] <- vals[[k]] else y <- vals[[k]]
    return(list(y, paste0(what, "[", j, "] set to ", names(vals)[k])))
  }
  if (choice == "length") {
    return(pick(list(
      list(v[-1], "one short"), list(c(v, v[1]), "one extra"), list(v[0], "empty"),
      list(rep(v, 3), "tripled"), list(matrix(v, 1), "as a 1-row matrix"), list(v[1], "first value only"),
      list(rep(0, 5000), "5000 zeros"))))
  }
  o <- odd_objects()
  k <- sample.int(length(o), 1L)
  list(o[k][[1]], paste(what, "is", names(o)[k]))
}

mutate_count <- function(n, what) {
  b <- c(bad_count(n), odd_objects())
  k <- sample.int(length(b), 1L)
  list(b[k][[1]], paste(what, "is", names(b)[k]))
}

# Builds one case: a target, its arguments and a description of what is
# malformed in them (empty for a valid case).
make_case <- function(id, targets) {
  target <- pick(as.list(targets))
  p <- valid_problem()
  n <- nrow(p$data)
  d <- ncol(p$data)
  slots <- switch(target,
                  RUVivudazodiz = c("data", "modalities", "nbcluster", "sigma_init", "nb_restart", "nb_iter_stop"),
                  RUVivudazodiz_seeded = c("data", "modalities", "nbcluster", "sigma_init", "nb_restart",
                                           "nb_iter_stop", "seed"),
                  zelkora_fit = c("data", "modalities", "nbcluster", "sigma_init", "nb_iter_stop", "seed",
                                  "polish_tol", "polish_maxit", "counts", "missing"),
                  search_run = c("data", "modalities", "nbcluster", "sigma_init", "nb_iter_stop", "seed",
                                 "polish_tol", "polish_maxit", "start", "refine", "counts", "missing"),
                  analysis = c("data", "modalities", "nbcluster", "sigma_init", "nb_iter_stop", "seed",
                               "polish_tol", "polish_maxit", "refine", "counts", "missing"),
                  zelkora = c("data", "nbcluster", "nb_restart", "nb_iter_stop", "seed", "sigma_init", "missing",
                              "weights"),
                  zelkora_cramer = c("codes", "w"),
                  zelkora_profiles = c("codes", "weights"))
  # The helper entries take an integer matrix of codes (0: missing) and a
  # weight per row.
  codes <- p$data
  codes[is.na(codes)] <- 0L
  storage.mode(codes) <- "integer"
  p$codes <- codes
  p$w <- stats::runif(n)
  if (target == "zelkora_profiles") p$weights <- if (chance(0.3)) NULL else as.numeric(sample.int(5L, n, TRUE))
  args <- p[intersect(slots, names(p))]
  notes <- character(0)
  if (target == "zelkora") {
    # The user function takes the data as a data frame of factors or a matrix
    # of codes; its other arguments keep their defaults unless fuzzed.
    if (chance(0.6)) {
      args$data <- as.data.frame(lapply(seq_len(d), function(j) factor(p$data[, j], levels = seq_len(p$modalities[j]))),
                                 col.names = paste0("V", seq_len(d)))
    } else {
      colnames(args$data) <- paste0("V", seq_len(d))
    }
    args$sigma_init <- NULL
    args$missing <- NULL
    if (chance(0.25)) {
      mu <- mutate_user_data(args$data)
      args$data <- mu[[1]]
      if (length(mu) > 2L) args$missing <- mu[[3]]
      notes <- c(notes, mu[[2]])
    }
  }
  # Long but valid searches: checked to end at the time limit with an R error.
  if (chance(0.004) && target != "zelkora_fit" && "nb_iter_stop" %in% slots) {
    args$nb_iter_stop <- 1e9
    notes <- c(notes, "long search: nb_iter_stop 1e9")
  } else if (chance(0.15)) {
    # valid as generated
  } else {
    n_mut <- pick(list(1L, 1L, 1L, 2L, 3L))
    for (s in sample(slots, min(n_mut, length(slots)))) {
      mu <- switch(s,
                   data = mutate_data(p),
                   codes = {
                     if (chance(0.4)) mutate_data(p)
                     else {
                       bad <- p$codes
                       bad[sample.int(length(bad), 1L)] <- pick(list(-1L, NA_integer_, .Machine$integer.max,
                                                                      1000001L, 2147483646L, -.Machine$integer.max))
                       list(bad, "codes odd")
                     }
                   },
                   w = list(pick(list(-1, NA, NaN, Inf, "a", NULL, rep(-1, n), rep(NaN, n), rep(Inf, n),
                                      stats::runif(n + 1L), matrix(1, n, 2), as.integer(rep(1, n)), list(1))),
                            "w odd"),
                   modalities = mutate_vector(p$modalities, d, "modalities", FALSE),
                   sigma_init = mutate_vector(p$sigma_init, d, "sigma_init", TRUE),
                   start = {
                     if (chance(0.5)) list(pick(list(p$start[1, ], t(p$start), p$start + 0.5, p$start + d, -p$start - 1,
                                                     matrix(NA_real_, nrow(p$start), d), NULL, "a")), "start odd")
                     else {
                       mu <- mutate_vector(as.vector(p$start), length(p$start), "start", TRUE)
                       if (is.numeric(mu[[1]]) && length(mu[[1]]) == length(p$start))
                         mu[[1]] <- matrix(mu[[1]], nrow(p$start))
                       mu
                     }
                   },
                   refine = list(pick(list(-1, NA, NaN, Inf, -Inf, "a", NULL, c(1, 2), 1e7, list(1))), "refine odd"),
                   nbcluster = mutate_count(n, "nbcluster"),
                   nb_restart = {
                     if (chance(0.5)) list(pick(list(-1e9, -1, 0, NA, NaN, "a", NULL, c(1, 2), Inf, 2^31)),
                                           "nb_restart odd") else mutate_count(n, "nb_restart")
                   },
                   nb_iter_stop = {
                     if (chance(0.5)) list(pick(list(-1e9, -1, 0, NA, NaN, "a", NULL, c(1, 2), -Inf, 2^31)),
                                           "nb_iter_stop odd") else mutate_count(n, "nb_iter_stop")
                   },
                   seed = mutate_count(n, "seed"),
                   polish_tol = list(pick(list(-1, 0, NA, NaN, Inf, -Inf, "a", NULL, c(1e-6, 1), 1e300, list(1))),
                                     "polish_tol odd"),
                   polish_maxit = list(pick(list(-1, 0, NA, NaN, Inf, "a", NULL, c(1, 2), 2^31, -2^31)),
                                       "polish_maxit odd"),
                   missing = list(pick(list(NA, NULL, 1, TRUE, "bogus", c("fail", "level"), "level", "fail",
                                            character(0), list())), "missing odd"),
                   counts = list(pick(list(-1, 0, NA, NaN, Inf, 1e300, "a", c(1, 2), rep(0.5, n), numeric(0),
                                           list(1), rep(-1, n))), "counts odd"),
                   weights = list(pick(list(-1, NA, 0.5, Inf, "a", c(1, 2), rep(0, n), rep(0.5, n), rep(-1, n),
                                            rep(NA, n), 2^60, matrix(1, n, 2), list(1))), "weights odd"))
      # Values that would only make a valid search run for ever are not fuzzed.
      if (s %in% c("nb_restart", "nb_iter_stop", "polish_maxit") && is.numeric(mu[[1]]) &&
          length(mu[[1]]) == 1L && !is.na(mu[[1]]) && mu[[1]] > 50) {
        mu[[1]] <- -mu[[1]]
        mu[[2]] <- paste(mu[[2]], "(negated)")
      }
      if (is.null(mu[[1]])) args[s] <- list(NULL) else args[[s]] <- mu[[1]]
      notes <- c(notes, mu[[2]])
    }
    # A wrong number of arguments to a .Call entry, now and then.
    if (target != "zelkora" && chance(0.01)) {
      if (chance(0.5)) args <- args[-length(args)] else args <- c(args, list(extra = 1))
      notes <- c(notes, "wrong number of arguments")
    }
  }
  if (target != "zelkora") names(args) <- NULL
  list(id = id, target = target, args = args, note = if (length(notes)) paste(notes, collapse = "; ") else "valid")
}

# ---------------------------------------------------------------------------
# Parent side: batches, children, summary.

parse_args <- function(a) {
  opt <- list(cases = 300L, seed = 1L, batch = 40L, timeout = 3, mem_mb = 4096, out = "build/fuzz-crashes.R",
              quiet = FALSE, self_test = FALSE)
  i <- 1L
  while (i <= length(a)) {
    key <- a[i]
    val <- if (i < length(a)) a[i + 1L] else NA
    switch(key,
           "--cases" = { opt$cases <- as.integer(val); i <- i + 1L },
           "--seed" = { opt$seed <- as.integer(val); i <- i + 1L },
           "--batch" = { opt$batch <- as.integer(val); i <- i + 1L },
           "--timeout" = { opt$timeout <- as.numeric(val); i <- i + 1L },
           "--mem-mb" = { opt$mem_mb <- as.numeric(val); i <- i + 1L },
           "--out" = { opt$out <- val; i <- i + 1L },
           "--quiet" = { opt$quiet <- TRUE },
           "--self-test" = { opt$self_test <- TRUE },
           stop("unknown option ", key, call. = FALSE))
    i <- i + 1L
  }
  if (is.na(opt$cases) || opt$cases < 1L) stop("--cases needs a positive number", call. = FALSE)
  if (is.na(opt$seed)) stop("--seed needs an integer", call. = FALSE)
  if (is.na(opt$batch) || opt$batch < 1L) stop("--batch needs a positive number", call. = FALSE)
  opt
}

this_script <- function() {
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  normalizePath(f[1L])
}

# The targets that the installed package offers (the internal fit entry and
# the user function are added to the fuzzing as soon as they exist).
available_targets <- function() {
  lib_ok <- suppressWarnings(requireNamespace("Zelkora", quietly = TRUE))
  if (!lib_ok) stop("package Zelkora is not installed in R_LIBS (run make install)", call. = FALSE)
  t <- c("RUVivudazodiz", "RUVivudazodiz_seeded")
  if (isTRUE(tryCatch(is.loaded("zelkora_fit", PACKAGE = "Zelkora"), error = function(e) FALSE))) t <- c(t, "zelkora_fit")
  if (isTRUE(tryCatch(is.loaded("zelkora_fit_runs", PACKAGE = "Zelkora"), error = function(e) FALSE)))
    t <- c(t, "search_run")
  if (isTRUE(tryCatch(is.loaded("zelkora_analysis", PACKAGE = "Zelkora"), error = function(e) FALSE)))
    t <- c(t, "analysis")
  if (exists("zelkora", envir = asNamespace("Zelkora"), inherits = FALSE)) t <- c(t, "zelkora")
  for (helper in c("zelkora_cramer", "zelkora_profiles"))
    if (isTRUE(tryCatch(is.loaded(helper, PACKAGE = "Zelkora"), error = function(e) FALSE))) t <- c(t, helper)
  t
}

# Runs cases in one child process; returns per-case outcomes, or marks the
# cases the child did not finish when it died or hung.
run_batch <- function(cases, opt, script, workdir, tag) {
  bf <- file.path(workdir, paste0("batch-", tag, ".rds"))
  rf <- file.path(workdir, paste0("results-", tag, ".tsv"))
  lf <- file.path(workdir, paste0("log-", tag, ".txt"))
  pf <- file.path(workdir, paste0("pid-", tag))
  sf <- file.path(workdir, paste0("status-", tag))
  unlink(c(rf, lf, pf, sf))
  saveRDS(cases, bf)
  rscript <- file.path(R.home("bin"), "Rscript")
  # The child runs in the background under a memory limit, as the leader of
  # a process group of its own; the shell around it records its process id
  # and, when it ends, its exit status.
  cmd <- sprintf("ulimit -v %d; setsid %s --vanilla %s --child %s %s %s > %s 2>&1 & pid=$!; echo $pid > %s; wait $pid; echo $? > %s",
                 as.integer(opt$mem_mb * 1024), shQuote(rscript), shQuote(script), shQuote(bf), shQuote(rf),
                 format(opt$timeout), shQuote(lf), shQuote(pf), shQuote(sf))
  system2("bash", c("-c", shQuote(cmd)), wait = FALSE, stdout = FALSE, stderr = FALSE)
  # Watchdog: a case still running well after its time limit did not honour
  # it; its process is killed (by its own id) and the batch counts as hung.
  grace <- opt$timeout + 5
  hung <- FALSE
  last_start <- ""
  since <- proc.time()[["elapsed"]]
  pid <- NA_integer_
  repeat {
    if (file.exists(sf) && length(readLines(sf, warn = FALSE))) break
    Sys.sleep(0.02)
    if (is.na(pid) && file.exists(pf)) pid <- suppressWarnings(as.integer(readLines(pf, warn = FALSE)[1]))
    lines <- if (file.exists(rf)) readLines(rf, warn = FALSE) else character(0)
    cur <- if (length(lines)) lines[length(lines)] else "(starting)"
    now <- proc.time()[["elapsed"]]
    if (!identical(cur, last_start)) {
      last_start <- cur
      since <- now
    } else if (now - since > grace && !is.na(pid) && !hung) {
      hung <- TRUE
      # The whole group: the child and anything it started.
      system2("/bin/kill", c("-s", "KILL", "--", paste0("-", pid)), stdout = FALSE, stderr = FALSE)
    }
  }
  status <- suppressWarnings(as.integer(readLines(sf, warn = FALSE)[1]))
  lines <- if (file.exists(rf)) readLines(rf, warn = FALSE) else character(0)
  ends <- strsplit(grep("^END\t", lines, value = TRUE), "\t", fixed = TRUE)
  out <- data.frame(id = vapply(cases, `[[`, 1L, "id"), outcome = NA_character_, elapsed = NA_real_,
                    warnings = NA_integer_, detail = NA_character_, stringsAsFactors = FALSE)
  for (e in ends) {
    r <- match(as.integer(e[2]), out$id)
    out$outcome[r] <- e[3]
    out$elapsed[r] <- as.numeric(e[4])
    out$warnings[r] <- as.integer(e[5])
    out$detail[r] <- if (length(e) >= 6L) e[6] else ""
  }
  done <- any(lines == "DONE")
  if (!any(lines == "READY") && !hung) {
    stop("a child R process could not load the package:\n", paste(utils::tail(readLines(lf, warn = FALSE), 5L),
         collapse = "\n"), call. = FALSE)
  }
  list(out = out, done = done, status = status, hung = hung,
       log = if (file.exists(lf)) readLines(lf, warn = FALSE) else character(0),
       last_started = {
         st <- grep("^START\t", lines, value = TRUE)
         if (length(st)) as.integer(sub("^START\t", "", st[length(st)])) else NA_integer_
       })
}

deparse_all <- function(x) paste(deparse(x, control = c("keepNA", "keepInteger", "niceNames", "showAttributes")),
                                 collapse = "\n")

reproducer <- function(case) {
  args <- paste(vapply(seq_along(case$args), function(i) {
    nm <- names(case$args)[i]
    v <- deparse_all(case$args[[i]])
    if (!is.null(nm) && nzchar(nm)) paste0(nm, " = ", v) else v
  }, ""), collapse = ",\n  ")
  if (case$target == "zelkora") {
    sprintf("Zelkora::zelkora(\n  %s)", args)
  } else {
    sprintf(".Call(\"%s\",\n  %s,\n  PACKAGE = \"Zelkora\")", case$target, if (nzchar(args)) args else "")
  }
}

# The children load a private copy of the installed package, so that a
# reinstall by someone else during the run cannot break them half-way.
private_library <- function(workdir) {
  src <- find.package("Zelkora", quiet = TRUE)
  if (!length(src)) stop("package Zelkora is not installed in R_LIBS (run make install)", call. = FALSE)
  lib <- file.path(workdir, "lib")
  for (attempt in 1:5) {
    unlink(lib, recursive = TRUE)
    dir.create(lib)
    ok <- file.copy(src, lib, recursive = TRUE) &&
      file.exists(file.path(lib, "Zelkora", "libs", "Zelkora.so")) &&
      file.exists(file.path(lib, "Zelkora", "R", "Zelkora.rdb"))
    if (ok) {
      probe <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                        c("--vanilla", "-e", shQuote(sprintf(
                                          "library(Zelkora, lib.loc = '%s'); cat('ok')", lib))),
                                        stdout = TRUE, stderr = FALSE))
      if (identical(utils::tail(probe, 1L), "ok")) return(lib)
    }
    Sys.sleep(5)  # an install may be under way
  }
  stop("could not copy a working Zelkora from ", src, call. = FALSE)
}

main_parent <- function(opt) {
  script <- this_script()
  workdir <- tempfile("zelkora-fuzz-")
  dir.create(workdir)
  on.exit(unlink(workdir, recursive = TRUE), add = TRUE)
  lib <- private_library(workdir)
  .libPaths(c(lib, .libPaths()))
  Sys.setenv(R_LIBS = paste(c(lib, Sys.getenv("R_LIBS")), collapse = .Platform$path.sep))
  targets <- available_targets()
  set.seed(opt$seed)
  t_start <- proc.time()[["elapsed"]]
  cases <- lapply(seq_len(opt$cases), make_case, targets = targets)
  if (opt$self_test) {
    at <- sample.int(opt$cases, 2L)
    cases[[at[1]]]$target <- "planted-crash"
    cases[[at[2]]]$target <- "planted-hang"
    targets <- c(targets, "planted-crash", "planted-hang")
  }
  cat(sprintf("fuzz: %d cases, seed %d, targets: %s; batches of %d, %.1f s per case, %d MB per process\n",
              opt$cases, opt$seed, paste(targets, collapse = ", "), opt$batch, opt$timeout,
              as.integer(opt$mem_mb)))
  cat("fuzz: every case with its outcome goes to", paste0(sub("-crashes$", "", sub("\\.R$", "", opt$out)), "-results.tsv"), "\n")
  batches <- split(cases, ceiling(seq_along(cases) / opt$batch))
  results <- vector("list", length(batches))
  crashes <- list()
  batch_only <- list()
  for (b in seq_along(batches)) {
    r <- run_batch(batches[[b]], opt, script, workdir, sprintf("%04d", b))
    res <- r$out
    if (!r$done) {
      what <- if (r$hung) "hung" else sprintf("died (status %s)", r$status)
      if (!opt$quiet) cat(sprintf("  batch %d %s at case %s; running its cases one by one\n", b, what,
                                  r$last_started))
      found <- FALSE
      for (i in seq_along(batches[[b]])) {
        case <- batches[[b]][[i]]
        s <- run_batch(list(case), opt, script, workdir, sprintf("%04d-%03d", b, i))
        if (s$done) {
          res[i, ] <- s$out[1, ]
        } else {
          found <- TRUE
          res$outcome[i] <- if (s$hung) "killed-hung" else "crash"
          res$detail[i] <- clean_text(utils::tail(s$log, 12L), 2000L)
          crashes[[length(crashes) + 1L]] <- list(case = case, outcome = res$outcome[i], log = s$log)
        }
      }
      if (!found) {
        # No case fails alone: something carried over from one call to the next.
        batch_only[[length(batch_only) + 1L]] <- list(cases = batches[[b]], log = r$log, what = what)
      }
    }
    results[[b]] <- res
  }
  res <- do.call(rbind, results)
  res$target <- vapply(cases, `[[`, "", "target")
  res$note <- vapply(cases, `[[`, "", "note")
  elapsed <- proc.time()[["elapsed"]] - t_start

  # Summary.
  cat(sprintf("fuzz: %d cases tried in %.1f s\n", nrow(res), elapsed))
  tab <- table(factor(res$target, levels = targets), res$outcome)
  cat("outcomes by target:\n")
  print(tab)
  errs <- res[res$outcome == "error", ]
  if (nrow(errs)) {
    key <- gsub("[-+]?[0-9][0-9.e+]*", "#", errs$detail)
    top <- sort(table(key), decreasing = TRUE)
    cat(sprintf("R errors: %d, %d distinct messages (numbers shown as #); the most frequent:\n", nrow(errs),
                length(top)))
    show <- utils::head(top, 25L)
    for (k in names(show)) cat(sprintf("  %5d  %s\n", show[[k]], k))
  }
  odd <- res[!res$outcome %in% c("error", "result"), ]
  if (nrow(odd)) {
    cat("cases that are neither an R error nor a result with a finite BIC:\n")
    for (i in seq_len(nrow(odd))) {
      cat(sprintf("  case %d [%s] %s: %s -- %s\n", odd$id[i], odd$target[i], odd$outcome[i], odd$note[i],
                  substr(odd$detail[i], 1L, 300L)))
    }
  }
  nw <- sum(res$warnings > 0, na.rm = TRUE)
  if (nw) cat(sprintf("cases that raised warnings: %d\n", nw))
  cat(sprintf("slowest case: %.2f s\n", max(res$elapsed, na.rm = TRUE)))

  # Crash file: one reproducer per crash.
  dir.create(dirname(opt$out), showWarnings = FALSE, recursive = TRUE)
  con <- file(opt$out, "w")
  writeLines(c(sprintf("# Crashes found by tools/fuzz.R --cases %d --seed %d: %d, batch-only failures: %d",
                       opt$cases, opt$seed, length(crashes), length(batch_only)),
               "suppressPackageStartupMessages(library(Zelkora))"), con)
  for (cr in crashes) {
    writeLines(c("", sprintf("# case %d (%s): %s", cr$case$id, cr$outcome, cr$case$note),
                 paste("#", utils::tail(cr$log, 8L)), reproducer(cr$case)), con)
  }
  for (bo in batch_only) {
    writeLines(c("", sprintf("# a batch %s although each of its cases runs alone; its cases in order:", bo$what),
                 paste("#", utils::tail(bo$log, 8L))), con)
    for (case in bo$cases) writeLines(c(sprintf("# case %d: %s", case$id, case$note), reproducer(case)), con)
  }
  nonfinite <- res$id[grepl("^result-", res$outcome)]
  if (length(nonfinite)) {
    # Not failures of this driver, but findings: a result whose numbers are
    # not finite, with the call that gives it.
    writeLines(c("", "# Results whose bic or probapost is not finite (not crashes):"), con)
    for (id in nonfinite) {
      case <- cases[[id]]
      writeLines(c("", sprintf("# case %d (%s): %s", id, res$outcome[res$id == id], case$note), reproducer(case)), con)
    }
  }
  close(con)
  # Every case with its outcome, for inspection.
  tsv <- sub("\\.R$", "", opt$out)
  tsv <- paste0(sub("-crashes$", "", tsv), "-results.tsv")
  utils::write.table(res[, c("id", "target", "outcome", "elapsed", "warnings", "note", "detail")], tsv, sep = "\t",
                     quote = FALSE, row.names = FALSE)
  n_crash <- sum(res$outcome == "crash")
  n_hung <- sum(res$outcome == "killed-hung")
  cat(sprintf("fuzz: %d crashes, %d killed after hanging, %d batch-only failures (written to %s)\n", n_crash,
              n_hung, length(batch_only), opt$out))
  if (opt$self_test) {
    planted <- res$target %in% c("planted-crash", "planted-hang")
    ok <- identical(sort(res$outcome[planted & res$target == "planted-crash"]), "crash") &&
      identical(res$outcome[res$target == "planted-hang"], "killed-hung") &&
      !any(res$outcome[!planted] %in% c("crash", "killed-hung")) && length(batch_only) == 0L
    cat(if (ok) "fuzz self-test: the planted crash and hang were found, and nothing else\n"
        else "fuzz self-test: FAILED\n")
    quit(status = if (ok) 0L else 1L)
  }
  if (n_crash + n_hung + length(batch_only) > 0) {
    cat("fuzz: FAILED\n")
    quit(status = 1)
  }
  cat("fuzz: no case ended the R process\n")
}

argv <- commandArgs(trailingOnly = TRUE)
if (length(argv) >= 1L && argv[1] == "--child") {
  run_child(argv[2], argv[3], as.numeric(argv[4]))
} else {
  main_parent(parse_args(argv))
}
