# What the polishing of the selected fit ran into, in words: NULL when it
# converged, else the message of the warning. Advice to raise polish_maxit
# is given only when the iterations ran out while the log-likelihood was
# still rising, the one case in which more iterations help.
polish_problem <- function(K, polish, tol, maxit) {
  if (is.null(polish) || isTRUE(polish$converged)) return(NULL)
  ll <- polish$loglik
  it <- polish$iterations
  last <- ll[length(ll)]
  head <- paste0("the polishing of the selected fit (K = ", K, ")")
  if (is.na(last))
    return(paste0(head, " stopped after ", it, " iterations: the log-likelihood is not a number, ",
                  "so the fit is numerically broken; more iterations cannot help"))
  if (!is.finite(last))
    return(paste0(head, " stopped after ", it, " iterations: the log-likelihood is ", format(last),
                  ", as some individuals have probability zero under every class; ",
                  "more iterations cannot help"))
  gain <- if (length(ll) >= 2L) ll[length(ll)] - ll[length(ll) - 1L] else NA_real_
  if (it >= maxit && is.finite(gain) && gain >= tol)
    return(paste0(head, " reached polish_maxit = ", maxit, " iterations while the log-likelihood still rose by ",
                  format(gain, digits = 3), " in the last one (tolerance ", format(tol), "); increase polish_maxit"))
  paste0(head, " stopped after ", it, " iterations without converging")
}
