# Wide and large data: two separated classes of 50 rows with a thousand and
# more variables, whose class densities lie far below the range of doubles
# (the log-likelihood checked against a log-scale computation from the
# returned parameters), and ten million rows over a few patterns, given as
# rows (through the future path) or as patterns with weights.
source(file.path(Sys.getenv("ZK_ROOT", "."), "bench", "common.R"))

wide_data <- function(d, m, noise, seed) {
  set.seed(seed)
  cl <- rep(1:2, each = 50)
  x <- rbind(rep(1L, d), rep(m, d))[cl, ]
  flip <- matrix(stats::runif(100 * d) < noise, 100, d)
  x[flip] <- sample.int(m, sum(flip), replace = TRUE)
  df <- as.data.frame(lapply(seq_len(d), function(j) factor(x[, j], levels = seq_len(m))))
  names(df) <- paste0("v", seq_len(d))
  list(data = df, class = cl)
}

log_space_loglik <- function(fit, df) {
  codes <- vapply(df, as.integer, integer(nrow(df)))
  lj <- Zelkora:::log_joint(fit$model, codes)
  top <- apply(lj, 1, max)
  sum(top + log(rowSums(exp(lj - top))))
}

# The search is left out at d = 5000: in one class every variable depends on
# every other, the search grows one large block, and an iteration fits two
# candidates per variable of the block drawn.
cases <- list(list(d = 1100, m = 2, noise = 0.05, stop = 5), list(d = 1000, m = 5, noise = 0.3, stop = 5),
              list(d = 5000, m = 3, noise = 0.2, stop = 0))
if (quick) cases <- list(list(d = 300, m = 2, noise = 0.05, stop = 1))
rows <- lapply(cases, function(cs) {
  w <- wide_data(cs$d, cs$m, cs$noise, seed = cs$d)
  t <- system.time(fit <- suppressMessages(zelkora(w$data, 1:3, nb_restart = 0, nb_iter_stop = cs$stop,
                                                    seed = 1)))
  ls <- log_space_loglik(fit, w$data)
  cat(sprintf("wide: d = %d done (%.1f s)\n", cs$d, t[["elapsed"]]))
  data.frame(d = cs$d, levels = cs$m, noise = cs$noise, nb_iter_stop = cs$stop, selected_K = fit$nbcluster,
             loglik = round(fit$loglik, 3), rel_diff_log_space = sprintf("%.1e", abs(fit$loglik - ls) / abs(ls)),
             all_runs_finite = all(is.finite(fit$criteria$bic)),
             adjusted_rand = round(adjusted_rand(fit$classification, w$class), 3),
             seconds = round(t[["elapsed"]], 1))
})
wide_tab <- do.call(rbind, rows)

data(carcinoma, package = "Zelkora")
n_big <- if (quick) 1e5 else 1e7
big <- carcinoma[rep(1:118, length.out = n_big), ]
t_rows <- system.time(f_rows <- suppressMessages(zelkora(big, 1:3, seed = 1)))[["elapsed"]]
multi <- NA_real_
if (requireNamespace("future", quietly = TRUE)) {
  # A cluster plan (two local worker processes) sends every run as a future
  # with the distinct rows and their counts.
  oplan <- future::plan(future::cluster, workers = 2)
  multi <- system.time(f_multi <- suppressMessages(zelkora(big, 1:3, seed = 1)))[["elapsed"]]
  future::plan(oplan)
  same <- identical(f_multi$bic, f_rows$bic)
}
key <- do.call(paste, carcinoma)
pat <- carcinoma[!duplicated(key), ]
cnt <- as.vector(table(factor(key, levels = key[!duplicated(key)])))
w <- round(cnt * n_big / 118)
t_w <- system.time(f_w <- suppressMessages(zelkora(pat, 1:3, weights = w, seed = 1)))[["elapsed"]]
rm(big)

write_section("10-wide-large", c(
  "## 10. Wide data and many individuals",
  "",
  "Two separated classes of 50 rows (class 1 takes the first level, class 2 the last, except for a share",
  "`noise` of cells drawn at random); `zelkora(data, 1:3, nb_restart = 0, nb_iter_stop)` (0: latent class runs only). The class",
  "densities of a row lie far below the smallest double (e^-1100 and less): such profiles are carried",
  "scaled. rel_diff_log_space: the reported log-likelihood against a log-scale computation from the",
  "returned parameters; adjusted_rand: the classification against the two true classes.",
  "",
  md_table(wide_tab),
  "",
  sprintf("Many individuals over few patterns (%g rows of carcinoma, 20 distinct; default settings, K = 1:3):", n_big),
  "",
  md_table(data.frame(
    input = c("rows, default settings (threads of this process)", "rows, plan(cluster, workers = 2): one future per run",
              "20 patterns with weights"),
    seconds = round(c(t_rows, multi, t_w), 2),
    selected_K = c(f_rows$nbcluster, if (is.na(multi)) NA else f_multi$nbcluster, f_w$nbcluster),
    bic = round(c(f_rows$bic, if (is.na(multi)) NA else f_multi$bic, f_w$bic), 2),
    stringsAsFactors = FALSE)),
  "",
  if (!is.na(multi)) sprintf("The fit through the cluster plan is identical to the one of the threads: %s.", same) else "",
  ""
))
