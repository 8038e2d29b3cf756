# Standard errors: Zelkora's (observed information, coef()'s se column)
# against poLCA's probs.se and P.se on gss82's 2-class latent class model,
# and what the information costs as the number of free parameters grows,
# on one and four threads.
source(file.path(Sys.getenv("ZK_ROOT", "."), "bench", "common.R"))

data(gss82, package = "Zelkora")
lc <- zelkora(gss82, nbcluster = 2, sigma_init = 1:4, nb_iter_stop = 0, seed = 1)
cf <- coef(lc)

have_polca <- requireNamespace("poLCA", quietly = TRUE)
cmp <- data.frame()
if (have_polca) {
  suppressPackageStartupMessages(library(poLCA))
  set.seed(1)
  best <- NULL
  for (i in 1:5) {
    m <- poLCA::poLCA(cbind(PURPOSE, ACCURACY, UNDERSTA, COOPERAT) ~ 1, gss82, nclass = 2, verbose = FALSE,
                      maxiter = 5000, tol = 1e-12)
    if (is.null(best) || m$llik > best$llik) best <- m
  }
  # poLCA's classes in the order of this fit (class 1 the larger).
  ord <- order(best$P, decreasing = TRUE)
  for (v in names(best$probs)) for (k in 1:2) {
    here <- cf[cf$kind == "alpha" & cf$class == k & cf$variable == v, ]
    cmp <- rbind(cmp, data.frame(class = k, variable = v, level = here$level, estimate = here$value,
                                 polca_estimate = best$probs[[v]][ord[k], ], se = here$se,
                                 polca_se = best$probs.se[[v]][ord[k], ]))
  }
  pr <- cf[cf$kind == "proportion", ]
  cmp <- rbind(cmp, data.frame(class = 1:2, variable = "(proportion)", level = "", estimate = pr$value,
                               polca_estimate = best$P[ord], se = pr$se, polca_se = best$P.se[ord]))
  cmp$ratio <- cmp$se / cmp$polca_se
}

# The cost: latent class fits of K = 3 classes on n rows of d binary
# variables (p = 2 + 3 d free parameters), and a block fit.
n <- if (quick) 200L else 1000L
ds <- if (quick) c(10L, 20L) else c(20L, 60L, 180L)
cost <- data.frame()
for (d in ds) {
  x <- simulate_lcm(n, rep(2L, d), 3L, seed = 1L)$x
  x <- as.data.frame(lapply(as.data.frame(x), factor))
  fit <- zelkora(x, nbcluster = 3, sigma_init = seq_len(d), nb_iter_stop = 0, seed = 1)
  for (th in c(1L, 4L)) {
    op <- options(Zelkora.threads = th)
    t <- time_reps(vcov(fit, max_parameters = Inf), reps = 3L)
    options(op)
    V <- attr(t, "value")
    cost <- rbind(cost, data.frame(fit = sprintf("latent class, d = %d", d), distinct_rows = nrow(fit$patterns$codes),
                                   parameters = nrow(V), threads = th, median_s = med(t)))
  }
}
data(carcinoma, package = "Zelkora")
blk <- suppressMessages(zelkora(carcinoma, nbcluster = 1:3, seed = 1))
for (th in c(1L, 4L)) {
  op <- options(Zelkora.threads = th)
  t <- time_reps(coef(blk), reps = 5L)
  options(op)
  cost <- rbind(cost, data.frame(fit = paste0("carcinoma, selected (K = ", blk$nbcluster, ", blocks)"),
                                 distinct_rows = nrow(blk$patterns$codes),
                                 parameters = nrow(vcov(blk)), threads = th, median_s = med(t)))
}

lines <- c(
  "## 12. Standard errors",
  "",
  paste0("`bench/se.R`, commit ", Sys.getenv("ZK_COMMIT", "unknown"), ". coef()'s `se` column (the observed ",
         "information, computed natively, inverted, carried to the probabilities by the delta method) on ",
         "`zelkora(gss82, nbcluster = 2, sigma_init = 1:4, nb_iter_stop = 0, seed = 1)`, against poLCA's ",
         "`probs.se` and `P.se` (best of 5 starts, `tol = 1e-12`; both reach log-likelihood -2783.268)."),
  "",
  if (nrow(cmp)) md_table(cmp, digits = 4) else "poLCA is not installed.",
  "",
  if (nrow(cmp)) sprintf("Ratio Zelkora / poLCA: %.3f to %.3f (median %.3f).", min(cmp$ratio), max(cmp$ratio),
                         stats::median(cmp$ratio)) else "",
  "",
  "The cost of `vcov()` (median of 3; coef() for the last rows, of 5), by the number of free parameters:",
  "",
  md_table(cost, digits = 3),
  ""
)
write_section("12-se", lines)
