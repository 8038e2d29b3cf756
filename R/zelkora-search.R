# The adaptive search of zelkora(): which runs are made, from which starting
# structures, and when the search of a number of classes stops.
#
# For every K the independence runs come first (they need no search). Then
# the searched runs of every K form one sequence, all sequences in one
# native call (see fit_runs_entry()), every K going on as soon as its own
# runs end:
#   runs 1 and 2 at once, run 1 from sigma_init and run 2 from the informed
#   start, a structure read off the best independence fit of K;
#   then one run at a time from the best structure found so far for K.
# Every searched run is a chain, the greedy climb from its best structure
# and the polishing; the chain starts from the best of `starts` fresh
# starts of its starting structure (drawn in turn from the run's seed). Every
# candidate of the climb has the paths of its class's correspondences set
# from its posteriors and `path_iterations` more EM iterations. After
# the climb come at most `rounds_of_groups` rounds of moves of several
# variables at once (pairs of variables moved together, blocks merged;
# blocks fitted anew `redraws_of_groups` times), each followed by the
# climb (their candidates given the same step on the paths as the climb's),
# then at most `rounds_of_paths` rounds of steps on the
# correspondences of every class, each followed by the climb. Then a run of 3 classes or
# more tries up to `merge_splits` ways of merging two of its classes
# and splitting a third, keeps the best if it raises the BIC and climbs
# again (at most 3 rounds). K is settled as soon as its two best searched
# runs lie within `agree` of each other in BIC, or when its
# 1 + nb_restart searched runs are spent. (The settings named here are
# those of search_defaults().) Every seed comes from run_plan(),
# drawn before any run;
# what a sequence runs depends only on its own earlier results, so the
# result does not depend on how the runs are spread over the threads.

# The settings of the analysis with their defaults, which the core holds
# (zk::Options), under zelkora_control()'s names.
search_defaults <- function() .Call(C_zelkora_options)

# The progress line counts the runs made out of the largest number of runs.
search_runs <- function(tasks, codes, modalities, polish_tol, polish_maxit, threads, progress = FALSE,
                        counts = NULL)
  with_run_progress(progress, length(tasks), function(tick)
    adaptive_runs(tasks, codes, modalities, polish_tol, polish_maxit, threads, progress, tick, counts))

adaptive_runs <- function(tasks, codes, modalities, polish_tol, polish_maxit, threads, progress, tick,
                          counts = NULL) {
  kind <- vapply(tasks, `[[`, character(1), "structure")
  Ks <- vapply(tasks, `[[`, integer(1), "nbcluster")
  d <- ncol(codes)
  indep <- tasks[kind == "independence"]
  indep_res <- run_all(indep, codes, modalities, polish_tol, polish_maxit, threads, progress, tick, counts)
  agree <- search_defaults()$agree
  informed <- list()
  for (K in unique(Ks)) {
    i <- which(vapply(indep, `[[`, integer(1), "nbcluster") == K)
    b <- vapply(indep_res[i], function(r) score(r$bic), numeric(1))
    informed[[as.character(K)]] <- informed_start(codes, indep_res[[i[which.max(b)]]], K, counts)
  }
  # run_plan() orders the searched runs of a K by run number.
  searched <- lapply(tasks[kind == "searched"], function(task) {
    K <- task$nbcluster
    task$start_kind <- if (task$run == 1L) "sigma_init" else if (task$run == 2L) "informed" else "best so far"
    task$start <- switch(task$start_kind,
                         sigma_init = matrix(task$sigma, K, d, byrow = TRUE),
                         informed = informed[[as.character(K)]],
                         NULL)
    task$group <- K
    task$agree <- agree
    task
  })
  res <- run_all(searched, codes, modalities, polish_tol, polish_maxit, threads, progress, tick, counts)
  made <- !vapply(res, is.null, logical(1))
  for (i in seq_along(indep)) indep[[i]]$start_kind <- "alone"
  all_tasks <- c(searched[made], indep)
  all_res <- c(res[made], indep_res)
  # Criteria rows in the order K, searched before independence, run.
  o <- order(vapply(all_tasks, `[[`, integer(1), "nbcluster"),
             vapply(all_tasks, `[[`, character(1), "structure") != "searched",
             vapply(all_tasks, `[[`, integer(1), "run"))
  list(tasks = all_tasks[o], results = all_res[o])
}

# A starting structure per class, from a latent class fit: in class k the
# individuals are weighted by their posterior probability of k (the rows
# of `codes` are distinct patterns, weighted by their `counts` too), and the
# pairs of variables are joined in decreasing order of their weighted
# Cramer's V, as long as V is at least `link` and the joined block has at
# most `most` variables. Returns a K x d matrix of labels.
informed_start <- function(codes, fit, K, counts = NULL, link = search_defaults()$link,
                           most = search_defaults()$most) {
  d <- ncol(codes)
  post <- fit$probapost
  post <- post / rowSums(post)
  post[!is.finite(post)] <- 0
  w_ind <- post[fit$partition + 1L, , drop = FALSE]
  if (!is.null(counts)) w_ind <- w_ind * counts
  start <- matrix(0, K, d)
  for (k in seq_len(K)) {
    v <- cramer_matrix(codes, w_ind[, k])
    pairs <- which(upper.tri(v) & v >= link, arr.ind = TRUE)
    pairs <- pairs[order(-v[pairs], pairs[, 1], pairs[, 2]), , drop = FALSE]
    block <- seq_len(d)
    for (p in seq_len(nrow(pairs))) {
      a <- block[pairs[p, 1]]
      b <- block[pairs[p, 2]]
      if (a != b && sum(block == a) + sum(block == b) <= most) block[block == b] <- a
    }
    start[k, ] <- match(block, unique(block)) - 1
  }
  start
}

# Weighted Cramer's V of every pair of columns of a matrix of codes 1 ... m_j
# (0: a missing answer; each pair on the rows that answer both), over the
# levels that some row shows: a d x d matrix with zeros on the diagonal.
cramer_matrix <- function(codes, w) {
  storage.mode(codes) <- "integer"
  .Call("zelkora_cramer", codes, as.double(w), PACKAGE = "Zelkora")
}
