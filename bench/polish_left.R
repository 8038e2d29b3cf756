# The rise left of a polishing cut at polish_maxit (criteria$rise_left)
# against the rise the same fit makes until it converges: the shipped data
# sets, every variable alone, K = 2 to 4, seeds 1 to 3, traces cut at 3, 10,
# 30, 100 and 300 iterations. Prints the table of RESULTS.md, section 13.
#   R_LIBS=build/lib Rscript bench/polish_left.R
suppressPackageStartupMessages(library(Zelkora))
shipped <- function(name) {
  e <- new.env()
  utils::data(list = name, package = "Zelkora", envir = e)
  x <- e[[name]]
  o <- order(-vapply(x, nlevels, integer(1)))
  list(data = sapply(x[o], as.integer), modalities = vapply(x[o], nlevels, integer(1)))
}
polished <- function(d, K, seed, maxit)
  .Call("zelkora_fit", d$data, d$modalities, K, 0:(ncol(d$data) - 1L), 0L, seed, 1e-10, maxit, NULL, FALSE,
        PACKAGE = "Zelkora")
rows <- list()
for (nm in c("alzheimer", "carcinoma", "cheating", "dentistry", "gss82", "hivtests", "myocardial", "values")) {
  d <- shipped(nm)
  for (K in 2:4) for (seed in 1:3) {
    ll <- polished(d, K, seed, 20000L)$polish$loglik
    for (m in c(3, 10, 30, 100, 300)) {
      if (m >= length(ll) - 1L) next
      left <- Zelkora:::polish_rise_left(list(loglik = ll[1:(m + 1L)], converged = FALSE))
      rows[[length(rows) + 1L]] <- data.frame(set = nm, K = K, seed = seed, cut = m, estimate = left,
                                              rose = ll[length(ll)] - ll[m + 1L])
    }
  }
}
r <- do.call(rbind, rows)
cat(nrow(r), "cuts,", sum(!is.finite(r$estimate)), "with an infinite estimate\n")
q <- with(r[is.finite(r$estimate), ], estimate / rose)
print(round(quantile(q, c(0.25, 0.5, 0.75)), 2))
for (th in c(0.01, 0.001)) {
  cat("estimate >", th, "against a rise > 0.01:\n")
  print(table(flagged = r$estimate > th, rose_more = r$rose > 0.01))
}
print(r[r$estimate <= 0.01 & r$rose > 0.01, ], row.names = FALSE)
