# Covariates of class membership: the latent class regression of zelkora()
# against poLCA on simulated data (1500 rows, 2 classes, logit of class 2 =
# -0.5 + 1.2 x, 6 binary items), and the cost of the covariate against
# `~ 1`, and poLCA's election data. Step 12 of `make bench`; writes the
# section 15-covariates.
source(file.path(Sys.getenv("ZK_ROOT", "."), "bench", "common.R"))
suppressPackageStartupMessages({
  library(Zelkora)
  library(poLCA)
})

simulate_lcr <- function(n = 1500, seed = 1) {
  set.seed(seed)
  x <- rnorm(n)
  cls <- 1 + (runif(n) < plogis(-0.5 + 1.2 * x))
  p <- rbind(c(0.8, 0.85, 0.75, 0.8, 0.7, 0.9), c(0.25, 0.2, 0.3, 0.15, 0.35, 0.2))
  items <- sapply(1:6, function(j) ifelse(runif(n) < p[cls, j], 1L, 2L))
  colnames(items) <- paste0("Y", 1:6)
  data.frame(items, x = x)
}

compare <- function(df, threads = 4L) {
  f <- cbind(Y1, Y2, Y3, Y4, Y5, Y6) ~ x
  pl <- NULL
  invisible(capture.output(pl <- poLCA(f, df, nclass = 2, nrep = 10, verbose = FALSE, maxiter = 5000, tol = 1e-12)))
  zdf <- df
  for (j in 1:6) zdf[[j]] <- factor(zdf[[j]])
  t_cov <- system.time(z <- zelkora(f, data = zdf, nbcluster = 2, sigma_init = 1:6, nb_iter_stop = 0,
                                    seed = 1, threads = threads, polish_tol = 1e-10, polish_maxit = 5000,
                                    progress = FALSE))[["elapsed"]]
  t_one <- system.time(z1 <- zelkora(zdf[1:6], nbcluster = 2, sigma_init = 1:6, nb_iter_stop = 0, seed = 1,
                                     threads = threads, polish_tol = 1e-10, polish_maxit = 5000,
                                     progress = FALSE))[["elapsed"]]
  cf <- coef(z)
  m <- cf[cf$kind == "membership", ]
  # poLCA's class 2 is ours when its coefficients have the same sign.
  pc <- as.vector(pl$coeff)
  sgn <- if (sign(pc[2]) == sign(m$value[2])) 1 else -1
  data.frame(loglik_zelkora = z$loglik, loglik_polca = pl$llik, term = m$term,
             coef_zelkora = m$value, coef_polca = sgn * pc, se_zelkora = m$se, se_polca = as.vector(pl$coeff.se),
             seconds_covariate = t_cov, seconds_intercept = t_one, profiles = nrow(z$covariates$profiles),
             profiles_intercept = nrow(z1$patterns$codes))
}


# The cost of a covariate: the same analysis with `~ x` and `~ 1`, fixed
# structures and the default search, and a covariate of three values at
# ten times the rows (the profiles, and so the cost, grow with the distinct
# (answers, covariate) rows, not with n).
cost <- function(threads = 4L) {
  df <- simulate_lcr(1500, seed = 1)
  for (j in 1:6) df[[j]] <- factor(df[[j]])
  df$g <- factor(cut(df$x, c(-Inf, -0.5, 0.5, Inf), labels = c("low", "mid", "high")))
  run <- function(d, f, ...) {
    t <- system.time(z <- zelkora(f, data = d, nbcluster = 1:3, seed = 1, threads = threads, progress = FALSE,
                                  ...))[["elapsed"]]
    data.frame(n = nrow(d), profiles = if (is.null(z$covariates)) nrow(z$patterns$codes) else
      nrow(z$covariates$profiles), seconds = t, bic = z$bic, K = z$nbcluster)
  }
  items <- cbind(Y1, Y2, Y3, Y4, Y5, Y6) ~ 1
  big <- df[rep(seq_len(nrow(df)), 10), ]
  rbind(cbind(what = "latent class, ~ 1", run(df, items, sigma_init = 1:6, nb_iter_stop = 0)),
        cbind(what = "latent class, ~ x", run(df, update(items, . ~ x), sigma_init = 1:6, nb_iter_stop = 0)),
        cbind(what = "search, ~ 1", run(df, items)),
        cbind(what = "search, ~ x", run(df, update(items, . ~ x))),
        cbind(what = "search, ~ g", run(df, update(items, . ~ g))),
        cbind(what = "search, ~ g, 10 x rows", run(big, update(items, . ~ g))))
}

# poLCA's election data (complete rows of the twelve items and PARTY):
# three classes with PARTY as covariate, the latent class regression of
# both packages and the block model zelkora()'s search selects with it.
election_comparison <- function(threads = 4L) {
  data(election, package = "poLCA", envir = environment())
  items <- c("MORALG", "CARESG", "KNOWG", "LEADG", "DISHONG", "INTELG", "MORALB", "CARESB", "KNOWB", "LEADB",
             "DISHONB", "INTELB")
  el <- stats::na.omit(election[c(items, "PARTY")])
  f <- stats::as.formula(paste0("cbind(", paste(items, collapse = ", "), ") ~ PARTY"))
  pl <- NULL
  t_pl <- system.time(invisible(capture.output(
    pl <- poLCA(f, el, nclass = 3, nrep = 10, verbose = FALSE, maxiter = 5000))))[["elapsed"]]
  ze <- el
  for (v in items) ze[[v]] <- factor(as.integer(ze[[v]]))
  t_lc <- system.time(lc <- zelkora(f, data = ze, nbcluster = 3, sigma_init = seq_along(items), nb_iter_stop = 0,
                                    seed = 1, threads = threads, progress = FALSE))[["elapsed"]]
  t_s <- system.time(s <- zelkora(f, data = ze, nbcluster = 3, seed = 1, threads = threads,
                                  progress = FALSE))[["elapsed"]]
  blocks <- sum(apply(s$sigma, 1, function(r) sum(table(r) > 1)))
  data.frame(fit = c("poLCA, latent class", "zelkora, latent class", "zelkora, search"), n = nrow(el),
             loglik = c(pl$llik, lc$loglik, s$loglik), bic = c(-pl$bic / 2, lc$bic, s$bic),
             nb_param = c(pl$npar, lc$nb_param, s$nb_param), blocks_of_two_or_more = c(0, 0, blocks),
             seconds = c(t_pl, t_lc, t_s))
}

if (sys.nframe() == 0L) {
  peer <- do.call(rbind, lapply(1:3, function(s) cbind(seed = s, compare(simulate_lcr(seed = s)))))
  peer$loglik_difference <- peer$loglik_zelkora - peer$loglik_polca
  peer$se_ratio <- peer$se_zelkora / peer$se_polca
  peer <- peer[c("seed", "term", "loglik_zelkora", "loglik_difference", "coef_zelkora", "coef_polca",
                 "se_zelkora", "se_polca", "se_ratio")]
  costs <- suppressMessages(cost())
  el <- suppressMessages(election_comparison())
  rnd <- function(d, k = 4) {
    for (j in which(vapply(d, is.numeric, logical(1)))) d[[j]] <- signif(d[[j]], k + 2)
    d
  }
  write_section("15-covariates", c(
    "## 15. Covariates of class membership",
    "",
    "### The latent class regression against poLCA",
    "",
    "Simulated data: 1500 rows, 2 classes, logit of class 2 = -0.5 + 1.2 x (x standard normal), six binary",
    "items; `zelkora(cbind(Y1, ..., Y6) ~ x, nbcluster = 2, sigma_init = 1:6, nb_iter_stop = 0, polish_tol =",
    "1e-10)` against `poLCA(..., nclass = 2, nrep = 10, tol = 1e-12)`. Coefficients of the smaller class",
    "against the larger (poLCA's signs turned where its classes come in the other order); standard errors",
    "from the observed information (zelkora) and poLCA's `coeff.se`.",
    "",
    md_table(rnd(peer)),
    "",
    "### The cost of a covariate",
    "",
    "The first data set above, `nbcluster = 1:3`, 4 threads, seconds of one call: the latent class fit",
    "(`sigma_init = 1:6, nb_iter_stop = 0`) and the default search, with `~ 1`, with the continuous `x`",
    "(every row its own profile) and with `g`, `x` cut into three values; then the rows repeated ten times.",
    "The cost follows the profiles, the distinct (answers, covariate) rows, not the individuals.",
    "",
    md_table(rnd(costs)),
    "",
    "### poLCA's election data with PARTY as covariate",
    "",
    "The complete rows of the twelve items and PARTY, three classes: poLCA (`nrep = 10`) and zelkora's latent",
    "class regression (`sigma_init` every item alone, `nb_iter_stop = 0`) reach the same log-likelihood; the",
    "default search with the covariate selects a block model far above both by BIC (larger is better,",
    "poLCA's `bic` on this scale).",
    "",
    md_table(rnd(el, 5)),
    ""))
}