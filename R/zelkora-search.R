# The adaptive search of zelkora(): the core makes it (src/adaptive.cpp,
# through the native entry zelkora_analysis), from the plan of run_plan(),
# whose seeds are drawn before any run. For every K the independence runs
# come first (they need no search); then the searched runs of K form one
# sequence:
#   runs 1 and 2 at once, run 1 from sigma_init and run 2 from the informed
#   start, a structure read off the best independence fit of K;
#   then one run at a time from the best structure found so far for K,
#   until two of them agree within `agree` in BIC or the 1 + nb_restart
#   searched runs are spent.
# Every searched run is a chain from the best of `starts` fresh starts, the
# greedy climb from its best structure, the moves after it and the
# polishing (the settings are those of search_defaults()). What a sequence
# runs depends only on its own earlier results, so the result does not
# depend on how the runs are spread over the threads, or over the workers
# of a future plan, one K each.

# The settings of the analysis with their defaults, which the core holds
# (zk::Options), under zelkora_control()'s names.
search_defaults <- function() .Call(C_zelkora_options)

# The runs of the plan `tasks`, with `settings` (a named list of the
# settings that differ from search_defaults()): a list with the tasks made
# and their results, in the order K, searched before independence runs,
# run. Each task gets its start_kind, and each searched one the agreement
# that ends its sequence (which `tick`, called as every run ends, reads to
# count the runs a sequence drops). `design`: the design rows of the
# covariates (NULL: none).
search_runs <- function(tasks, codes, modalities, polish_tol, polish_maxit, threads, tick = NULL, counts = NULL,
                        settings = list(), design = NULL) {
  agree <- if (is.null(settings$agree)) search_defaults()$agree else settings$agree
  for (i in seq_along(tasks)) {
    t <- tasks[[i]]
    tasks[[i]]$group <- t$nbcluster
    tasks[[i]]$start_kind <- if (t$structure != "searched") "alone" else
      if (t$run == 1L) "sigma_init" else if (t$run == 2L) "informed" else "best so far"
    if (t$structure == "searched") tasks[[i]]$agree <- agree
  }
  res <- run_all(tasks, codes, modalities, polish_tol, polish_maxit, threads, tick, counts, settings, design)
  made <- !vapply(res, is.null, logical(1))
  tasks <- tasks[made]
  res <- res[made]
  o <- order(vapply(tasks, `[[`, integer(1), "nbcluster"),
             vapply(tasks, `[[`, character(1), "structure") != "searched",
             vapply(tasks, `[[`, integer(1), "run"))
  list(tasks = tasks[o], results = res[o])
}
