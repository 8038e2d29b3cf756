# Whole analysis: zelkora(data, nbcluster = 1:4) with its defaults against
# the peers' own model selection over K = 1 ... 4 (poLCA: one fit per K,
# smallest BIC; Rmixmod: mixmodCluster(nbCluster = 1:4)), each with its
# defaults, on the shipped data sets and on data simulated with
# within-class dependence, where the classification is compared with the
# truth by the adjusted Rand index. BICs are on our scale (log-likelihood
# minus the penalty, larger is better): a peer's -2 loglik + penalty is
# divided by -2.
source(file.path(Sys.getenv("ZK_ROOT", "."), "bench", "common.R"))
suppressPackageStartupMessages({
  library(poLCA)
  library(Rmixmod)
})

Ks <- 1:4
mm_model <- mixmodMultinomialModel(listModels = "Binary_pk_Ekjh")

sets <- lapply(shipped_sets(), function(x) list(x = x, class = NULL))
# Within-class dependence: classes with blocks of dependent variables.
dep_mods <- mods_2_to_6(8)
n_dep <- if (quick) c(500, 800) else c(2000, 5000)
sets$sim_dep_2000 <- simulate_blocks(n_dep[1], dep_mods, 3L, blocks = list(list(1:3), list(4:5, 6:8), list(c(1, 4))),
                                     rho = 0.6, conc = 0.7, seed = 31L)
sets$sim_dep_5000 <- simulate_blocks(n_dep[2], dep_mods, 3L, blocks = list(list(1:4), list(2:3, 5:6), list()),
                                     rho = 0.5, conc = 0.7, seed = 32L)
names(sets)[names(sets) == "sim_dep_2000"] <- paste0("sim_dep_", n_dep[1])
names(sets)[names(sets) == "sim_dep_5000"] <- paste0("sim_dep_", n_dep[2])

as_factors <- function(x) {
  df <- as.data.frame(x)
  names(df) <- paste0("V", seq_len(ncol(df)))
  df[] <- lapply(df, function(v) factor(v, levels = seq_len(max(v))))
  df
}

rows <- list()
for (nm in names(sets)) {
  message("bench analysis: ", nm)
  x <- sets[[nm]]$x
  truth <- sets[[nm]]$class
  dff <- as_factors(x)
  dfi <- as.data.frame(lapply(dff, as.integer))
  n <- nrow(x)

  t_z <- time_reps(suppressMessages(suppressWarnings(zelkora(dff, nbcluster = Ks, seed = 1L))), reps = 1L)
  z <- attr(t_z, "value")

  f <- stats::as.formula(paste0("cbind(", paste(names(dfi), collapse = ", "), ") ~ 1"))
  set.seed(1)
  t_p <- time_reps(lapply(Ks, function(K) poLCA(f, dfi, nclass = K, verbose = FALSE, calc.se = FALSE)), reps = 1L)
  pl <- attr(t_p, "value")
  p_bic <- vapply(pl, function(r) -r$bic / 2, 0)
  p_best <- pl[[which.max(p_bic)]]

  t_m <- time_reps(mixmodCluster(dff, nbCluster = Ks, models = mm_model, criterion = "BIC", seed = 1L), reps = 1L)
  mx <- attr(t_m, "value")
  m_bic <- -mx@bestResult@criterionValue / 2

  ari <- function(cl) if (is.null(truth)) NA_real_ else adjusted_rand(truth, cl)
  z_ind <- z$criteria[z$criteria$structure == "independence", ]
  rows[[length(rows) + 1L]] <- data.frame(
    data = nm, n = n, d = ncol(x),
    z_s = med(t_z), z_K = z$nbcluster, z_bic = z$bic, z_blocks = sum(apply(z$sigma, 1, function(v) length(unique(v)))),
    z_lcm_bic = max(z_ind$bic), p_s = med(t_p), p_K = length(p_best$P), p_bic = max(p_bic),
    m_s = med(t_m), m_K = mx@bestResult@nbCluster, m_bic = m_bic,
    z_ari = ari(z$classification), p_ari = ari(p_best$predclass), m_ari = ari(mx@bestResult@partition),
    stringsAsFactors = FALSE)
}
res <- do.call(rbind, rows)
saveRDS(res, file.path(build_dir, "analysis.rds"))
utils::write.csv(res, file.path(build_dir, "analysis.csv"), row.names = FALSE)

geo <- function(v) exp(mean(log(v[is.finite(v) & v > 0])))
sim <- !is.na(res$z_ari)
t1 <- data.frame(data = res$data, n = res$n,
                 `zelkora s` = fx(res$z_s), `poLCA s` = fx(res$p_s), `Rmixmod s` = fx(res$m_s),
                 `poLCA / zelkora` = fx(res$p_s / res$z_s), `Rmixmod / zelkora` = fx(res$m_s / res$z_s),
                 `K zelkora` = res$z_K, `K poLCA` = res$p_K, `K Rmixmod` = res$m_K,
                 `BIC zelkora` = fx(res$z_bic), `blocks` = res$z_blocks, `BIC poLCA` = fx(res$p_bic),
                 `BIC Rmixmod` = fx(res$m_bic), check.names = FALSE)
t2 <- data.frame(data = res$data[sim], n = res$n[sim], `ARI zelkora` = fx(res$z_ari[sim], 3),
                 `ARI poLCA` = fx(res$p_ari[sim], 3), `ARI Rmixmod` = fx(res$m_ari[sim], 3),
                 `K zelkora` = res$z_K[sim], `K poLCA` = res$p_K[sim], `K Rmixmod` = res$m_K[sim],
                 check.names = FALSE)
n_ge <- sum(res$z_bic >= pmax(res$p_bic, res$m_bic) - 1e-3)

write_section("4-analysis", c(
  "## 4. Whole analysis: model selection over K = 1 … 4",
  "",
  paste("`zelkora(data, nbcluster = 1:4, seed = 1)` with its defaults (for every K: searched and independence",
        "runs, polished) against each peer's own selection over K = 1 … 4 with its defaults: poLCA one fit per K",
        "(`nrep = 1`, `maxiter = 1000`, `calc.se = FALSE`), the largest BIC kept; Rmixmod",
        "`mixmodCluster(nbCluster = 1:4, criterion = \"BIC\")` with the latent class model. Times are whole calls",
        "(seconds, one run each). BIC on our scale (larger is better); the block model contains the latent class",
        "model, so its BIC may exceed the peers'."),
  "",
  md_table(t1, digits = 6),
  "",
  sprintf(paste("`blocks`: the number of blocks over all classes of the selected model (K × d when every",
                "variable is alone). The BIC zelkora selects is at least the best of the peers' (within 0.001) on",
                "%d of %d data sets. Time ratios (peer / zelkora, geometric mean): poLCA %.2f, Rmixmod %.2f on the",
                "shipped sets; on the simulated sets poLCA %.2f, Rmixmod %.2f (a ratio below 1: zelkora is slower;",
                "it searches block structures, which a latent class fit does not)."), n_ge, nrow(res),
          geo(res$p_s[!sim] / res$z_s[!sim]), geo(res$m_s[!sim] / res$z_s[!sim]),
          geo(res$p_s[sim] / res$z_s[sim]), geo(res$m_s[sim] / res$z_s[sim])),
  "",
  "### Classification of data with within-class dependence",
  "",
  sprintf(paste("Simulated: 3 classes, 8 variables (%s modalities); %s: blocks {1,2,3} | {4,5}, {6,7,8} | {1,4}",
                "with dependency weight 0.6; %s: blocks {1,2,3,4} | {2,3}, {5,6} | none, weight 0.5. Adjusted",
                "Rand index of each package's classification (MAP class of its selected model) against the",
                "simulated classes:"), paste(dep_mods, collapse = ","), names(sets)[9], names(sets)[10]),
  "",
  md_table(t2, digits = 3),
  ""
))
