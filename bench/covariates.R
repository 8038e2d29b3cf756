# Covariates of class membership: the latent class regression of zelkora()
# against poLCA on simulated data (1500 rows, 2 classes, logit of class 2 =
# -0.5 + 1.2 x, 6 binary items), and the cost of the covariate against
# `~ 1`. Run from the repository root with R_LIBS=build/lib.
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
             seconds_covariate = t_cov, seconds_intercept = t_one, profiles = nrow(z$patterns$codes),
             profiles_intercept = nrow(z1$patterns$codes))
}

if (sys.nframe() == 0L) {
  out <- do.call(rbind, lapply(1:3, function(s) cbind(seed = s, compare(simulate_lcr(seed = s)))))
  print(out, digits = 6)
}
