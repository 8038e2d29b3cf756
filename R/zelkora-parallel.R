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
# plans (a cluster of other machines, batchtools) get one future per run
# (one per number of classes for the sequence of its searched runs), the
# longest first, each with a share of the threads.

# `tick`, when given, counts the runs on a progress line opened by the
# caller (the adaptive search makes its runs in two calls). `counts`: the
# number of individuals of every row of `codes` (NULL: one each). Tasks
# that carry a `group` form the adaptive sequence of their number of
# classes (see fit_runs_entry()); a run its sequence did not need has the
# result NULL.
run_all <- function(tasks, codes, modalities, polish_tol, polish_maxit, threads, progress = FALSE, tick = NULL,
                    counts = NULL) {
  if (is.null(tick))
    return(with_run_progress(progress, length(tasks), function(tick)
      run_all(tasks, codes, modalities, polish_tol, polish_maxit, threads, progress, tick, counts)))
  remote <- remote_plan()
  if (is.null(remote)) return(local_runs(tasks, codes, modalities, polish_tol, polish_maxit, threads,
                                         tick, progress, counts))
  # One future per run, or per sequence of a number of classes; the longest
  # first: searched runs, then the larger numbers of classes.
  unit <- vapply(seq_along(tasks), function(i)
    if (is.null(tasks[[i]]$group)) paste0("run ", i) else paste0("group ", tasks[[i]]$group), character(1))
  units <- split(seq_along(tasks), factor(unit, levels = unique(unit)))
  first <- vapply(units, `[`, integer(1), 1L)
  searched <- vapply(tasks[first], function(t) t$nb_iter_stop > 0L, logical(1))
  K <- vapply(tasks[first], `[[`, integer(1), "nbcluster")
  ord <- order(!searched, -K, seq_along(units))
  gaps <- has_missing_codes(codes)
  per_worker <- if (!is.null(attr(threads, "given"))) threads else
    max(1L, available_cores() %/% max(1L, remote))
  one <- function(i) {
    report <- function(j, res) tick(tasks[[i[j]]], res)
    .Call(C_zelkora_fit_runs, codes, modalities, lapply(tasks[i], native_task),
          polish_tol, as.integer(polish_maxit), as.integer(per_worker), counts, gaps, report)
  }
  res <- future.apply::future_lapply(units[ord], one, future.seed = FALSE,
                                     future.packages = "Zelkora", future.scheduling = Inf)
  out <- vector("list", length(tasks))
  for (u in seq_along(ord)) out[units[[ord[u]]]] <- res[[u]]
  out
}

# All runs in one native call on this machine's threads; with progress
# shown, every run is counted as soon as it ends.
local_runs <- function(tasks, codes, modalities, polish_tol, polish_maxit, threads, tick, progress,
                       counts = NULL) {
  report <- if (progress) function(i, res) tick(tasks[[i]], res)
  .Call(C_zelkora_fit_runs, codes, modalities, lapply(tasks, native_task),
        polish_tol, as.integer(polish_maxit), as.integer(threads), counts, has_missing_codes(codes), report)
}

native_task <- function(task) {
  out <- list(nbcluster = as.integer(task$nbcluster), sigma = task$sigma,
              nb_iter_stop = as.integer(task$nb_iter_stop), seed = as.integer(task$seed))
  # A searched run of the adaptive search: its start per class (or, later
  # in its sequence, none: the best structure so far), its climb and the
  # fresh starts of its chain's first fit.
  # (`[[` and not `$`, which would take "start_kind" for a missing start).
  start <- task[["start", exact = TRUE]]
  if (!is.null(start)) out$start <- start
  if (!is.null(task$group)) {
    out$group <- as.integer(task$group)
    out$agree <- as.double(task$agree)
  }
  if (!is.null(start) || !is.null(task$group)) {
    out$refine <- as.double(task$refine)
    if (!is.null(task$n_starts)) out$starts <- as.integer(task$n_starts)
    if (!is.null(task$merge_splits)) out$merge_splits <- as.integer(task$merge_splits)
    if (!is.null(task$rounds_of_groups)) out$rounds_of_groups <- as.integer(task$rounds_of_groups)
    if (!is.null(task$rounds_of_paths)) out$rounds_of_paths <- as.integer(task$rounds_of_paths)
    if (!is.null(task$redraws_of_groups)) out$redraws_of_groups <- as.integer(task$redraws_of_groups)
    if (!is.null(task$path_iterations)) out$path_iterations <- as.integer(task$path_iterations)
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
