# The latent class model against the peers. With every variable alone in
# its block and no search, our model is the latent class model; on the
# shipped data sets and on simulated 10^4 and 10^5 x 10 data, for K = 2, 3, 4:
#   - time per EM iteration: each package runs a fixed number of iterations
#     M1 and M2 from the same start (no stopping rule); the difference of the
#     median times over M2 - M1 removes set-up, start and result costs;
#   - log-likelihood reached: each package from several random starts, EM to
#     convergence (gain below 1e-10, the default of poLCA) or a cap.
source(file.path(Sys.getenv("ZK_ROOT", "."), "bench", "common.R"))
suppressPackageStartupMessages({
  library(poLCA)
  library(Rmixmod)
})

sets <- shipped_sets()
sim_mods <- mods_2_to_6(10)
sim_n <- if (quick) c(2000, 5000) else c(1e4, 1e5)
sim <- lapply(seq_along(sim_n), function(i) simulate_lcm(sim_n[i], sim_mods, 3L, conc = 0.5, seed = 20L + i)$x)
names(sim) <- paste0("sim_", c("1e4", "1e5"))
sets <- c(sets, sim)
Ks <- 2:4

# Settings by size: forced iterations (M1, M2), repetitions, random starts
# and iteration cap of the convergence runs.
plan_for <- function(n) {
  if (n <= 5000) return(list(M1 = 10L, M2 = NULL, reps = 3L, starts = 5L, cap = 2000L))
  if (n <= 20000) return(list(M1 = 10L, M2 = NULL, reps = 3L, starts = 2L, cap = 1000L))
  list(M1 = 10L, M2 = 110L, reps = 1L, starts = 1L, cap = 200L)
}
if (quick) plan_for <- function(n) list(M1 = 5L, M2 = 25L, reps = 1L, starts = 2L, cap = 200L)

lca_formula <- function(df) stats::as.formula(paste0("cbind(", paste(names(df), collapse = ", "), ") ~ 1"))
mm_model <- mixmodMultinomialModel(listModels = "Binary_pk_Ekjh")

ours_fixed <- function(x, K, M) fit_call(x, K, 0L, 1L, tol = -Inf, maxit = M)
polca_fixed <- function(f, df, K, M) {
  set.seed(1)
  poLCA(f, df, nclass = K, maxiter = M, tol = -Inf, nrep = 1, verbose = FALSE, calc.se = FALSE)
}
mixmod_fixed <- function(dff, K, M) {
  st <- mixmodStrategy(algo = "EM", nbTry = 1L, initMethod = "random", nbIterationInAlgo = M, epsilonInAlgo = 1e-300)
  mixmodCluster(dff, nbCluster = K, models = mm_model, strategy = st, criterion = "BIC", seed = 1L)
}

# Seconds per iteration from runs of M1 and M2 iterations. Without a given
# M2, a probe run of M1 + 50 iterations sizes M2 - M1 so that the
# difference lasts about `target` seconds (between 100 and `most`).
# Rmixmod's only rule is a relative gain, which stops its EM at an exact
# fixed point even with a threshold of 1e-300: `ll` (its log-likelihood)
# tells whether it stopped before M2 (then the run of M2 - 1 iterations
# ends on the same value), and bisection finds where, so that the time is
# divided by the iterations actually made. NA when fewer than 20 remain.
per_iteration <- function(run, M1, reps, M2 = NULL, target = 0.2, most = 5000L, ll = NULL) {
  t1 <- time_reps(run(M1), reps = reps)
  probe <- is.null(M2)
  if (probe) {
    tp <- time_reps(run(M1 + 50L), reps = 1L)
    est <- max(med(tp) - med(t1), 1e-7) / 50
    M2 <- M1 + as.integer(min(max(target / est, 100), most))
  }
  t2 <- time_reps(run(M2), reps = reps)
  M_done <- M2
  if (probe && !is.null(ll)) {
    l2 <- ll(attr(t2, "value"))
    if (identical(ll(run(M2 - 1L)), l2)) {
      lo <- M1
      hi <- M2 - 1L
      while (hi - lo > 1L) {
        mid <- (lo + hi) %/% 2L
        if (identical(ll(run(mid)), l2)) hi <- mid else lo <- mid
      }
      M_done <- hi
    }
  }
  dt <- med(t2) - med(t1)
  per <- if (M_done - M1 < 20L || dt <= 0) NA_real_ else dt / (M_done - M1)
  c(per = per, M = M_done - M1)
}

rows <- list()
for (nm in names(sets)) {
  x <- order_columns(sets[[nm]])
  storage.mode(x) <- "double"
  n <- nrow(x)
  p <- plan_for(n)
  df <- as.data.frame(x)
  names(df) <- paste0("V", seq_len(ncol(df)))
  storage.mode(x) <- "double"
  dff <- as.data.frame(lapply(df, function(v) factor(v, levels = seq_len(max(v)))))
  for (j in seq_along(df)) df[[j]] <- as.integer(df[[j]])
  f <- lca_formula(df)
  for (K in Ks) {
    message(sprintf("bench peers: %s K = %d", nm, K))
    it_ours <- per_iteration(function(M) ours_fixed(x, K, M), p$M1, p$reps, p$M2, most = 50000L)
    it_polca <- per_iteration(function(M) polca_fixed(f, df, K, M), p$M1, p$reps, p$M2)
    it_mix <- per_iteration(function(M) mixmod_fixed(dff, K, M), p$M1, p$reps, p$M2,
                            ll = function(r) r@bestResult@likelihood)

    # Convergence from several random starts; the best log-likelihood.
    t_o <- time_reps({
      fits <- lapply(seq_len(p$starts), function(s) fit_call(x, K, 0L, s, tol = 1e-10, maxit = p$cap))
      fits
    }, reps = 1L)
    fits <- attr(t_o, "value")
    ll_o <- vapply(fits, function(r) r$likelihood, 0)
    best_o <- fits[[which.max(ll_o)]]
    set.seed(2)
    t_p <- time_reps(poLCA(f, df, nclass = K, maxiter = p$cap, tol = 1e-10, nrep = p$starts, verbose = FALSE,
                           calc.se = FALSE), reps = 1L)
    rp <- attr(t_p, "value")
    # Rmixmod stops on a relative gain: 1e-10 / |log-likelihood| matches the
    # absolute gain 1e-10 of the others.
    st <- mixmodStrategy(algo = "EM", nbTry = p$starts, initMethod = "random", nbIterationInAlgo = p$cap,
                         epsilonInAlgo = min(1e-3, 1e-10 / abs(max(ll_o))))
    t_m <- time_reps(mixmodCluster(dff, nbCluster = K, models = mm_model, strategy = st, criterion = "BIC",
                                   seed = 2L), reps = 1L)
    rm <- attr(t_m, "value")
    ll_m <- if (length(rm@bestResult@likelihood)) rm@bestResult@likelihood else NA_real_
    rows[[length(rows) + 1L]] <- data.frame(
      data = nm, n = n, profiles = nrow(unique(x)), K = K, reps = p$reps,
      M_ours = it_ours[["M"]], M_polca = it_polca[["M"]], M_mixmod = it_mix[["M"]],
      ours_ms = 1e3 * it_ours[["per"]], polca_ms = 1e3 * it_polca[["per"]], mixmod_ms = 1e3 * it_mix[["per"]],
      starts = p$starts, cap = p$cap,
      ll_ours = max(ll_o), iter_ours = best_o$polish$iterations, conv_ours = isTRUE(best_o$polish$converged),
      ll_polca = rp$llik, iter_polca = rp$numiter, conv_polca = rp$numiter < p$cap,
      ll_mixmod = ll_m, fit_s_ours = med(t_o), fit_s_polca = med(t_p), fit_s_mixmod = med(t_m),
      npar_ours = best_o$nb_param, npar_polca = rp$npar, stringsAsFactors = FALSE)
  }
}
res <- do.call(rbind, rows)
saveRDS(res, file.path(build_dir, "peers.rds"))
utils::write.csv(res, file.path(build_dir, "peers.csv"), row.names = FALSE)

res$ratio_polca <- res$polca_ms / res$ours_ms
res$ratio_mixmod <- res$mixmod_ms / res$ours_ms
same <- function(a, b) ifelse(is.na(a) | is.na(b), "NA", ifelse(abs(a - b) <= 1e-2, "yes",
                       sprintf("%+.2f", b - a)))
res$match_polca <- same(res$ll_ours, res$ll_polca)
res$match_mixmod <- same(res$ll_ours, res$ll_mixmod)

geo <- function(v) exp(mean(log(v[is.finite(v) & v > 0])))
ms <- function(v) ifelse(v >= 1, fx(v, 2), ifelse(v >= 0.01, fx(v, 3), fx(v, 4)))
t1 <- data.frame(data = res$data, n = res$n, profiles = res$profiles, K = res$K,
                 `ours ms/it` = ms(res$ours_ms), `poLCA ms/it` = ms(res$polca_ms), `Rmixmod ms/it` = ms(res$mixmod_ms),
                 `poLCA / ours` = fx(res$ratio_polca, 1), `Rmixmod / ours` = fx(res$ratio_mixmod, 1),
                 check.names = FALSE)
t2 <- data.frame(data = res$data, K = res$K, starts = res$starts,
                 `loglik ours` = fx(res$ll_ours, 3), `it ours` = paste0(res$iter_ours, ifelse(res$conv_ours, "", "*")),
                 `loglik poLCA` = fx(res$ll_polca, 3), `it poLCA` = paste0(res$iter_polca, ifelse(res$conv_polca, "", "*")),
                 `loglik Rmixmod` = fx(res$ll_mixmod, 3),
                 `poLCA same?` = res$match_polca, `Rmixmod same?` = res$match_mixmod,
                 `fit s ours` = fx(res$fit_s_ours), `fit s poLCA` = fx(res$fit_s_polca),
                 `fit s Rmixmod` = fx(res$fit_s_mixmod), check.names = FALSE)
n_match_p <- sum(res$match_polca == "yes")
n_match_m <- sum(res$match_mixmod == "yes")
ours_higher_p <- sum(res$match_polca != "yes" & res$ll_polca < res$ll_ours, na.rm = TRUE)
ours_higher_m <- sum(res$match_mixmod != "yes" & res$ll_mixmod < res$ll_ours, na.rm = TRUE)
peer_higher_p <- sum(res$match_polca != "yes" & res$ll_polca > res$ll_ours, na.rm = TRUE)
peer_higher_m <- sum(res$match_mixmod != "yes" & res$ll_mixmod > res$ll_ours, na.rm = TRUE)
# Rmixmod against the published maximum of carcinoma, K = 2.
carc <- res[res$data == "carcinoma" & res$K == 2, ]
sim_rows <- grepl("^sim_", res$data)

write_section("3-peers", c(
  "## 3. The latent class model against poLCA and Rmixmod",
  "",
  "With every variable alone in its block and no search our model is the latent class model. Ours:",
  "`.Call(\"zelkora_fit\", data, modalities, K, sigma_init = 0:(d-1), nb_iter_stop = 0, seed, polish_tol, polish_maxit, counts = NULL)`;",
  "poLCA: `poLCA(cbind(...) ~ 1, nclass = K, calc.se = FALSE)`; Rmixmod: `mixmodCluster(nbCluster = K,",
  "models = mixmodMultinomialModel(listModels = \"Binary_pk_Ekjh\"))` (free proportions, one free probability",
  "vector per class and variable: the same model, the same number of parameters). Data: the shipped data",
  "sets and simulated latent class data, 3 classes, 10 variables of 6,6,5,5,4,4,3,3,2,2 modalities.",
  "",
  "### Time per EM iteration",
  "",
  paste("Each package runs exactly M1 = 10 and M2 iterations (no stopping rule: tolerance -Inf, or 1e-300 for",
        "Rmixmod, whose rule is relative) from one start; time per iteration = (median time at M2 − median time",
        "at M1) / (M2 − M1), which removes set-up, initialisation and result costs. M2 − M1 is sized per package",
        "by a probe run so that the difference lasts about 0.2 s (100 … 5000 iterations for the peers, up to",
        "50000 for ours); at 10^5 it is 100 for all. Medians of 3 repetitions (1 at 10^5). Rmixmod stops at an",
        "exact fixed point whatever its threshold: where it did before M2, its time is divided by the iterations it",
        "made (found by bisection on its log-likelihood), and NA is shown when fewer than 20 were left or the",
        "difference of times was not positive.",
        "Ours works on the distinct rows (`profiles`), the peers on every individual, as their users call them."),
  "",
  md_table(t1),
  "",
  sprintf(paste("Geometric mean of the ratios (peer time / our time per iteration): **poLCA %.1f×, Rmixmod %.1f×**",
                "over all rows; on the simulated sets alone poLCA %.1f×, Rmixmod %.1f×."),
          geo(res$ratio_polca), geo(res$ratio_mixmod), geo(res$ratio_polca[sim_rows]),
          geo(res$ratio_mixmod[sim_rows])),
  "",
  "### Log-likelihood at convergence",
  "",
  paste("EM from `starts` random starts per package (ours: seeds 1 … starts; poLCA: `nrep`; Rmixmod: `nbTry` with",
        "random initialisation), until one iteration gains less than 1e-10 (Rmixmod: relative 1e-10/|loglik|)",
        "or the cap of iterations (2000 shipped, 1000 at 10^4, 200 at 10^5; `*` = cap reached); the best",
        "log-likelihood of each package (`it`: its iterations). `same?` is `yes` when it lies within 0.01 of ours, else the",
        "peer's minus ours. `fit s`: seconds for all the starts."),
  "",
  md_table(t2),
  "",
  sprintf(paste("Log-likelihoods equal to ours (within 0.01): poLCA in %d of %d cases, Rmixmod in %d of %d. Where",
                "they differ, ours is higher in %d (poLCA) and %d (Rmixmod) cases and lower in %d and %d: other local",
                "maxima from few starts, or runs cut by the cap (`*`)."), n_match_p, nrow(res), n_match_m, nrow(res),
          ours_higher_p, ours_higher_m, peer_higher_p, peer_higher_m),
  "",
  if (nrow(carc)) sprintf(paste("Carcinoma with K = 2 has the published maximum −317.2568 (Agresti 2002, Table 13.2):",
                                "ours %.4f, poLCA %.4f, Rmixmod %.4f. Rmixmod's multinomial model, parameterised by a",
                                "centre and scatters per class and variable, stops below the maximum of the latent",
                                "class model on most data sets here."),
                          carc$ll_ours, carc$ll_polca, carc$ll_mixmod) else character(),
  ""
))
