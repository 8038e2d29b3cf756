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
# (one per number of classes for the adaptive search, its independence and
# searched runs), the
# longest first, each with a share of the threads; when the call ends
# early, the futures left are stopped and collected (stop_remote_runs()).

# `tick`, when given, is called as every run ends (see make_tick()).
# `counts`: the number of individuals of every row of `codes` (NULL: one
# each). With `settings` (a list, see search_runs()) the tasks are the plan
# of the adaptive search, made by the core's analysis, one number of
# classes (a `group`) per future; without, each task is one run, and tasks
# that carry a `group` form the adaptive sequence of their number of
# classes (see fit_runs_entry()). A run its sequence did not need has the
# result NULL. `design`: the design rows of the covariates of class
# membership, one per row of `codes` (NULL: none).
run_all <- function(tasks, codes, modalities, polish_tol, polish_maxit, threads, tick = NULL, counts = NULL,
                    settings = NULL, design = NULL) {
  remote <- remote_plan()
  if (is.null(remote))
    return(local_runs(tasks, codes, modalities, polish_tol, polish_maxit, threads, tick, counts, settings, design))
  # One future per run, or per number of classes (a group); the longest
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
  # The futures are made one at a time when a worker is free and collected
  # as soon as they are resolved; every exchange with a worker is kept from
  # being cut by an interrupt or a time limit, which would leave half a
  # message on its connection, while the waits between them are not. Should
  # this call end before every future has been collected (an interrupt, a
  # time limit, an error of one of them), the others are stopped and
  # collected too, so that no worker goes on with runs nobody waits for and
  # the next call finds the workers free.
  stop_file <- tempfile("zelkora-stop-")
  futures <- vector("list", length(ord))
  res <- vector("list", length(ord))
  pending <- seq_along(ord)
  running <- integer(0)
  collected <- FALSE
  # A time limit can still cut an exchange (R checks it while it waits on a
  # connection); future reports that as a FutureError.
  cut <- FALSE
  on.exit(if (!collected) stop_remote_runs(futures[running], stop_file, cut), add = TRUE)
  withCallingHandlers(while (length(pending) || length(running)) {
    # (An interrupt held back during an exchange is raised once it ends:
    # what the exchange changed is recorded inside it.)
    for (u in running) {
      if (!suspendInterrupts(future::resolved(futures[[u]]))) next
      suspendInterrupts({
        res[u] <- list(future::value(futures[[u]]))
        running <- setdiff(running, u)
      })
    }
    if (length(pending) && suspendInterrupts(future::nbrOfFreeWorkers()) > 0L) {
      u <- pending[1]
      suspendInterrupts({
        futures[[u]] <- future::future(
          quote(remote_runs(codes, modalities, unit_tasks, polish_tol, polish_maxit, per_worker, counts, gaps, tick,
                            stop_file, settings, design)),
          substitute = FALSE,
          globals = list(remote_runs = remote_runs, codes = codes, modalities = modalities,
                         unit_tasks = tasks[units[[ord[u]]]], polish_tol = polish_tol, polish_maxit = polish_maxit,
                         per_worker = per_worker, counts = counts, gaps = gaps, tick = tick, stop_file = stop_file,
                         settings = settings, design = design),
          packages = "Zelkora", seed = FALSE)
        pending <- pending[-1]
        running <- c(running, u)
      })
    } else {
      Sys.sleep(0.02)
    }
  }, FutureError = function(e) cut <<- TRUE)
  collected <- TRUE
  out <- vector("list", length(tasks))
  for (u in seq_along(ord)) out[units[[ord[u]]]] <- res[[u]]
  out
}

# The runs of one future, on a worker: the native call of local_runs(),
# every run counted by `tick` as it ends, all of them stopped as soon as
# the file `stop_file` exists.
remote_runs <- function(codes, modalities, tasks, polish_tol, polish_maxit, threads, counts, gaps, tick,
                        stop_file, settings = NULL, design = NULL) {
  report <- if (!is.null(tick)) function(j, res, seconds) tick(tasks[[j]], res, seconds)
  native_runs(codes, modalities, tasks, polish_tol, polish_maxit, threads, counts, gaps, report, stop_file, settings,
              design)
}

# The native call of the runs `tasks`: the core's adaptive analysis with
# `settings`, else the runs one by one (or in the sequences of their
# groups).
native_runs <- function(codes, modalities, tasks, polish_tol, polish_maxit, threads, counts, gaps, report,
                        stop_file, settings = NULL, design = NULL) {
  if (!is.null(settings))
    return(memory_refusal(.Call(C_zelkora_analysis, codes, modalities, lapply(tasks, analysis_task), settings,
                                polish_tol, as.integer(polish_maxit), as.integer(threads), counts, gaps, report,
                                stop_file, design)))
  memory_refusal(.Call(C_zelkora_fit_runs, codes, modalities, lapply(tasks, native_task), polish_tol,
                       as.integer(polish_maxit), as.integer(threads), counts, gaps, report, stop_file, design))
}

# Stops the runs of the futures not yet collected: creates the stop file
# that their workers poll (every 50 ms; a worker on another machine sees it
# only through a shared file system), collects each future, waiting at most
# `wait` seconds in all, and then starts the plan's workers anew, as
# setting the plan again does. A worker whose runs were stopped, or whose
# exchange with this session a time limit cut (`cut`), can leave its
# connection out of step, so that the next future sent to it would fail.
# (Workers the user made and gave to the plan are kept as they are.)
stop_remote_runs <- function(futures, stop_file, cut = FALSE, wait = 30) {
  file.create(stop_file)
  on.exit(unlink(stop_file), add = TRUE)
  deadline <- Sys.time() + wait
  for (f in futures) {
    if (is.null(f)) next
    done <- function() suspendInterrupts(tryCatch(future::resolved(f), error = function(e) TRUE))
    while (!done() && Sys.time() < deadline) Sys.sleep(0.05)
    if (done())
      suspendInterrupts(tryCatch(suppressWarnings(suppressMessages(future::value(f))), error = function(e) NULL))
  }
  if (cut || length(futures)) {
    strategy <- future::plan("list")
    suspendInterrupts(future::plan(strategy))
  }
}

# All runs in one native call on this machine's threads; with a tick, every
# run is reported as soon as it ends.
local_runs <- function(tasks, codes, modalities, polish_tol, polish_maxit, threads, tick = NULL, counts = NULL,
                       settings = NULL, design = NULL) {
  report <- if (!is.null(tick)) function(i, res, seconds) tick(tasks[[i]], res, seconds)
  native_runs(codes, modalities, tasks, polish_tol, polish_maxit, threads, counts, has_missing_codes(codes), report,
              NULL, settings, design)
}

# A run of the plan of the adaptive search, as the core's analysis takes it.
analysis_task <- function(task)
  list(nbcluster = as.integer(task$nbcluster), sigma = task$sigma, seed = as.integer(task$seed),
       searched = identical(task$structure, "searched"), run = as.integer(task$run))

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
    if (!is.null(task$local_moves)) out$local_moves <- as.integer(task$local_moves)
    if (!is.null(task$local_partners)) out$local_partners <- as.integer(task$local_partners)
  }
  out
}

# The number of workers of the current future plan when it reaches beyond
# this machine and the runs should go through it; NULL otherwise.
remote_plan <- function() {
  if (!isTRUE(getOption("Zelkora.future", TRUE))) return(NULL)
  if (!requireNamespace("future", quietly = TRUE)) return(NULL)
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
