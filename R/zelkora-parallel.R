# How the runs of one analysis are spread: over threads in this process, or
# over the workers of a future plan that reaches other machines.
#
# On this machine every run goes to one native call, which fits the runs
# and, inside each run, the candidates of every search iteration on a TBB
# work-stealing scheduler (RcppParallel). Each run draws from its own
# generator, seeded by R before any run starts, and each candidate fit from
# one started where a sequential search would have it, so the result does
# not depend on the number of threads. A plan whose workers all run here
# (sequential, multisession, multicore) is served this way, which is both
# faster and free of worker processes that would outlive an interrupt. Other
# plans (a cluster of other machines, batchtools) get one future per run,
# the longest runs first, each with a share of the threads.

# `tick`, when given, counts the runs on a progress line opened by the
# caller (the adaptive search makes its runs in several calls). `counts`:
# the number of individuals of every row of `codes` (NULL: one each).
run_all <- function(tasks, codes, modalities, polish_tol, polish_maxit, threads, progress = FALSE, tick = NULL,
                    counts = NULL) {
  if (is.null(tick))
    return(with_run_progress(progress, length(tasks), function(tick)
      run_all(tasks, codes, modalities, polish_tol, polish_maxit, threads, progress, tick, counts)))
  remote <- remote_plan()
  if (is.null(remote)) return(local_runs(tasks, codes, modalities, polish_tol, polish_maxit, threads,
                                         tick, progress, counts))
  # Longest first: searched runs, then the larger numbers of classes.
  searched <- vapply(tasks, function(t) t$nb_iter_stop > 0L, logical(1))
  K <- vapply(tasks, `[[`, integer(1), "nbcluster")
  ord <- order(!searched, -K, seq_along(tasks))
  gaps <- has_missing_codes(codes)
  per_worker <- if (!is.null(attr(threads, "given"))) threads else
    max(1L, available_cores() %/% max(1L, remote))
  one <- function(task) {
    res <- .Call(C_zelkora_fit_runs, codes, modalities, list(native_task(task)),
                 polish_tol, as.integer(polish_maxit), as.integer(per_worker), counts, gaps)[[1]]
    tick(task, res)
    res
  }
  res <- future.apply::future_lapply(tasks[ord], one, future.seed = FALSE,
                                     future.packages = "Zelkora", future.scheduling = Inf)
  res[order(ord)]
}

# All runs in native calls on this machine's threads: one call, or, when
# progress is shown, one call per group of numbers of classes, so that the
# runs of a group are counted as soon as they end (the runs and their
# results are the same either way; the calls only wait for each other).
local_runs <- function(tasks, codes, modalities, polish_tol, polish_maxit, threads, tick, progress,
                       counts = NULL) {
  groups <- if (progress) progress_groups(tasks, threads) else list(seq_along(tasks))
  res <- vector("list", length(tasks))
  gaps <- has_missing_codes(codes)
  for (i in groups) {
    res[i] <- .Call(C_zelkora_fit_runs, codes, modalities, lapply(tasks[i], native_task),
                    polish_tol, as.integer(polish_maxit), as.integer(threads), counts, gaps)
    for (j in i) tick(tasks[[j]], res[[j]])
  }
  res
}

# Consecutive numbers of classes grouped so that every group holds at least
# as many searched runs as there are threads (the searched runs take most
# of the time): fewer groups waste less of the threads at the end of each
# call, more groups report more often.
progress_groups <- function(tasks, threads) {
  K <- vapply(tasks, `[[`, integer(1), "nbcluster")
  searched <- vapply(tasks, function(t) t$nb_iter_stop > 0L, logical(1))
  if (!any(searched)) searched[] <- TRUE
  groups <- list()
  current <- integer(0)
  for (k in unique(K)) {
    current <- c(current, which(K == k))
    if (sum(searched[current]) >= threads) {
      groups[[length(groups) + 1L]] <- current
      current <- integer(0)
    }
  }
  if (length(current)) groups[[length(groups) + 1L]] <- current
  groups
}

native_task <- function(task) {
  out <- list(nbcluster = as.integer(task$nbcluster), sigma = task$sigma,
              nb_iter_stop = as.integer(task$nb_iter_stop), seed = as.integer(task$seed))
  # A searched run of the adaptive search: its start per class, its climb and
  # the fresh starts of its chain's first fit.
  if (!is.null(task$start)) {
    out$start <- task$start
    out$refine <- as.double(task$refine)
    if (!is.null(task$n_starts)) out$starts <- as.integer(task$n_starts)
  }
  out
}

# The number of workers of the current future plan when it reaches beyond
# this machine and the runs should go through it; NULL otherwise.
remote_plan <- function() {
  if (!isTRUE(getOption("Zelkora.future", TRUE))) return(NULL)
  if (!requireNamespace("future.apply", quietly = TRUE)) return(NULL)
  strategy <- future::plan("next")
  if (inherits(strategy, c("sequential", "multisession", "multicore", "uniprocess"))) return(NULL)
  as.integer(future::nbrOfWorkers())
}

# The cores this process may use: all of them, or 2 under R CMD check's
# limit (_R_CHECK_LIMIT_CORES_).
available_cores <- function() {
  n <- suppressWarnings(parallel::detectCores())
  if (is.na(n) || n < 1L) n <- 1L
  limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_", "")
  if (nzchar(limit) && !identical(toupper(limit), "FALSE")) n <- min(n, 2L)
  as.integer(n)
}

# threads = NULL: getOption("Zelkora.threads"), else every available core.
# The value carries attribute "given" when the user chose it.
check_threads <- function(threads) {
  what <- "threads"
  if (is.null(threads)) {
    threads <- getOption("Zelkora.threads")
    what <- "getOption(\"Zelkora.threads\")"
    if (is.null(threads)) return(available_cores())
  }
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) || threads < 1 ||
      threads != round(threads) || threads > 1024)
    stop_arg(what, " must be one whole number of threads from 1 to 1024, not ", show_value(threads))
  structure(as.integer(threads), given = TRUE)
}

# Code 0 marks a missing answer: only missing = "marginal" leaves such codes
# in the data, and the native fit accepts them only when told so.
has_missing_codes <- function(codes) any(codes == 0)
