# Missing answers (missing = "marginal"): the latent class fit against
# poLCA with na.rm = FALSE from the same starts, and the recovery of block
# structures and classes with a fifth of the answers removed at random,
# against the complete data and against missing = "level".
source(file.path(Sys.getenv("ZK_ROOT", "."), "bench", "common.R"))

remove_at_random <- function(x, share, seed) {
  set.seed(seed)
  x[matrix(stats::runif(length(x)) < share, nrow(x))] <- NA
  x
}

# ---------------------------------------------------------------------------
# 1. Every variable alone: the EM of the latent class model with missing
# answers, against poLCA from the same item probabilities.

# Zelkora's internal fit entry, every variable alone, no search; maxit = 0
# gives its start (a random draw and six EM iterations).
singleton_fit <- function(codes, K, seed, maxit) {
  x <- codes
  x[is.na(x)] <- 0
  storage.mode(x) <- "double"
  .Call("zelkora_fit", x, as.double(apply(codes, 2, max, na.rm = TRUE)), as.integer(K),
        as.double(seq_len(ncol(x)) - 1), 0L, as.integer(seed), 1e-11, as.integer(maxit), NULL, TRUE,
        PACKAGE = "Zelkora")
}

polca_fit <- function(codes, K, alpha) {
  df <- as.data.frame(codes)
  names(df) <- paste0("V", seq_len(ncol(df)))
  f <- stats::as.formula(paste0("cbind(", paste(names(df), collapse = ", "), ") ~ 1"))
  start <- lapply(seq_len(ncol(codes)), function(j) t(vapply(seq_len(K), function(k) alpha[[k]][[j]][[1]],
                                                               numeric(length(alpha[[1]][[j]][[1]])))))
  poLCA::poLCA(f, df, nclass = K, na.rm = FALSE, probs.start = start, maxiter = 50000, tol = 1e-11,
               verbose = FALSE, calc.se = FALSE)
}

polca_rows <- list()
have_polca <- requireNamespace("poLCA", quietly = TRUE)
sets <- list()
gss <- shipped_sets()[["gss82"]]
if (!is.null(gss)) sets[["gss82, 15% removed at random"]] <- list(x = remove_at_random(gss, 0.15, 1), K = 3L)
if (requireNamespace("mlbench", quietly = TRUE)) {
  e <- new.env()
  utils::data("Soybean", package = "mlbench", envir = e)
  soy <- e$Soybean[, -1]
  codes <- vapply(soy, function(v) as.integer(factor(v)), integer(nrow(soy)))
  # Variables with one observed level carry no information (poLCA refuses them).
  codes <- codes[, apply(codes, 2, function(v) length(unique(v[!is.na(v)])) > 1), drop = FALSE]
  sets[["mlbench Soybean (its own missing answers)"]] <- list(x = codes, K = 4L)
}
seeds <- if (quick) 1:2 else 1:10
if (have_polca) for (nm in names(sets)) {
  s <- sets[[nm]]
  for (seed in seeds) {
    start <- singleton_fit(s$x, s$K, seed, 0L)
    t0 <- Sys.time()
    end <- singleton_fit(s$x, s$K, seed, 50000L)
    t_zk <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
    t0 <- Sys.time()
    # poLCA stops with an error when a start's probabilities reach 0.
    pl <- tryCatch(polca_fit(s$x, s$K, start$parameters$alpha),
                   error = function(e) list(llik = NA_real_, numiter = NA_integer_))
    t_pl <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
    polca_rows[[length(polca_rows) + 1L]] <- data.frame(
      data = nm, K = s$K, seed = seed, missing_share = round(mean(is.na(s$x)), 3),
      zelkora_loglik = end$likelihood, poLCA_loglik = pl$llik, abs_difference = abs(end$likelihood - pl$llik),
      zelkora_iterations = end$polish$iterations, poLCA_iterations = pl$numiter,
      zelkora_s = round(t_zk, 3), poLCA_s = round(t_pl, 3), stringsAsFactors = FALSE)
    cat(sprintf("missing: %s seed %d: %.8f vs %.8f\n", nm, seed, end$likelihood, pl$llik))
  }
}
polca_tab <- if (length(polca_rows)) do.call(rbind, polca_rows) else data.frame()
polca_summary <- data.frame()
if (nrow(polca_tab)) polca_summary <- do.call(rbind, lapply(split(polca_tab, polca_tab$data), function(t)
  data.frame(data = t$data[1], starts = nrow(t), poLCA_failed = sum(is.na(t$poLCA_loglik)),
             within_1e_6 = sum(t$abs_difference < 1e-6, na.rm = TRUE),
             largest_difference = signif(max(t$abs_difference, na.rm = TRUE), 3),
             median_difference = signif(stats::median(t$abs_difference, na.rm = TRUE), 3),
             best_zelkora = max(t$zelkora_loglik), best_poLCA = max(t$poLCA_loglik, na.rm = TRUE),
             difference_of_best = signif(abs(max(t$zelkora_loglik) - max(t$poLCA_loglik, na.rm = TRUE)), 3),
             time_ratio = round(sum(t$zelkora_s) / sum(t$poLCA_s), 3), stringsAsFactors = FALSE)))

# ---------------------------------------------------------------------------
# 2. Blocks and classes from data with a fifth of the answers missing.

# The blocks of the fitted class matched to each true class (by the largest
# overlap of the classification) against the true blocks: the share of the
# pairs of variables on which both say alike whether they share a block.
structure_agreement <- function(fit, truth_blocks, truth_class, d) {
  same_true <- lapply(truth_blocks, function(bl) {
    lab <- seq_len(d)
    for (b in bl) lab[b] <- b[1]
    outer(lab, lab, "==")
  })
  tab <- table(factor(fit$classification, levels = seq_len(fit$nbcluster)), truth_class)
  agree <- numeric(0)
  for (k in seq_len(ncol(tab))) {
    f <- which.max(tab[, k])
    lab <- fit$sigma[f, ]
    same_fit <- outer(lab, lab, "==")
    up <- upper.tri(same_fit)
    agree <- c(agree, mean(same_fit[up] == same_true[[k]][up]))
  }
  mean(agree)
}

mods <- c(5L, 4L, 4L, 3L, 3L, 3L, 2L, 2L, 2L, 2L)
truth_blocks <- list(list(c(1L, 2L, 3L), c(4L, 5L)), list(c(2L, 4L), c(7L, 8L, 9L)))
reps <- if (quick) 1:2 else 1:8
n <- if (quick) 400L else 1500L
rec_rows <- list()
for (r in reps) {
  s <- simulate_blocks(n, mods, 2L, blocks = truth_blocks, rho = 0.7, conc = 0.7, seed = 100L + r)
  full <- as.data.frame(lapply(seq_along(mods), function(j) factor(s$x[, j], levels = seq_len(mods[j]))))
  names(full) <- paste0("V", seq_along(mods))
  gappy <- full
  set.seed(200L + r)
  for (j in seq_along(gappy)) gappy[[j]][stats::runif(n) < 0.2] <- NA
  for (mode in c("complete", "marginal", "level")) {
    x <- if (mode == "complete") full else gappy
    t0 <- Sys.time()
    fit <- suppressMessages(zelkora(x, nbcluster = 2, seed = r, threads = 6, progress = FALSE,
                                    missing = if (mode == "level") "level" else "marginal"))
    secs <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
    rec_rows[[length(rec_rows) + 1L]] <- data.frame(
      replicate = r, data = mode, ARI = adjusted_rand(fit$classification, s$class),
      structure = structure_agreement(fit, truth_blocks, s$class, length(mods)), seconds = secs,
      stringsAsFactors = FALSE)
    cat(sprintf("missing: replicate %d %s ARI %.3f structure %.3f\n", r, mode, utils::tail(rec_rows, 1)[[1]]$ARI,
                utils::tail(rec_rows, 1)[[1]]$structure))
    if (mode == "complete") fit_complete <- fit
  }
  # What the remaining answers allow: the fit of the complete data classifying
  # the incomplete rows (predict() sums over their missing answers).
  rec_rows[[length(rec_rows) + 1L]] <- data.frame(
    replicate = r, data = "reference", ARI = adjusted_rand(predict(fit_complete, gappy), s$class),
    structure = NA_real_, seconds = NA_real_, stringsAsFactors = FALSE)
}
rec <- do.call(rbind, rec_rows)
rec_summary <- do.call(rbind, lapply(c("complete", "reference", "marginal", "level"), function(m) {
  t <- rec[rec$data == m, ]
  data.frame(data = c(complete = "complete data", reference = "20% missing, classified by the fit of the complete data",
                      marginal = "20% missing, missing = \"marginal\"",
                      level = "20% missing, missing = \"level\"")[[m]],
             median_ARI = round(stats::median(t$ARI), 3), mean_ARI = round(mean(t$ARI), 3),
             median_structure = round(stats::median(t$structure), 3), mean_structure = round(mean(t$structure), 3),
             median_seconds = round(stats::median(t$seconds), 2), stringsAsFactors = FALSE)
}))

write_section("11-missing", c(
  "## 11. Missing answers",
  "",
  "### The latent class model with missing answers against poLCA",
  "",
  "Every variable alone in its block, no search: Zelkora's internal fit entry (`missing` = TRUE, polishing",
  "tolerance 1e-11) from its start for a seed (a random draw and six EM iterations), and poLCA (`na.rm = FALSE`,",
  "tol 1e-11) from the item probabilities of that same start (`probs.start`; poLCA always starts from equal",
  "class proportions, Zelkora from the start's own). One row per start; the difference is that of the",
  "converged log-likelihoods.",
  "",
  if (nrow(polca_summary)) md_table(polca_summary) else "poLCA or the data were not available.",
  "",
  if (nrow(polca_tab)) md_table(polca_tab) else "",
  "",
  sprintf(paste("### Blocks and classes with a fifth of the answers missing (%d data sets of %d individuals,",
                "10 variables of 2 to 5 levels, 2 classes with two blocks each, rho = 0.7)"), length(reps), n),
  "",
  "The same simulated data complete, with 20% of the answers removed completely at random fitted with",
  "`missing = \"marginal\"`, and the same incomplete data with `missing = \"level\"`; `zelkora(x, nbcluster = 2)`",
  "with the defaults otherwise. ARI: adjusted Rand index of the classification against the drawn classes.",
  "structure: in each drawn class, against the fitted class that holds most of its individuals, the share of",
  "the 45 pairs of variables on which the fitted and the drawn structures agree about sharing a block.",
  "The reference rows classify the incomplete rows with the fit of the complete data (`predict()`, which sums",
  "over the missing answers): the ARI that the remaining answers allow when the parameters are known well,",
  "the ceiling against which the fit of the incomplete data is to be read.",
  "",
  md_table(rec_summary),
  "",
  md_table(rec),
  ""
))
