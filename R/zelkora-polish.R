# What the polishing of a run ran into.
#
# A polishing that stops at polish_maxit while the log-likelihood still
# rises is flagged in `criteria` (polish_cut) when the rise left is
# material: more than polish_material. That is a hundredth of a BIC unit
# (the BIC is log-likelihood minus the penalty, so a rise of the
# log-likelihood is the same rise of the BIC): below it no printed BIC (two
# decimals) moves, nor can an agreement of the search (its `agree`, 0.5)
# or the choice between two K whose BICs are not within 0.01 of each other.
polish_material <- 0.01

# The rise of the log-likelihood that more polishing iterations would still
# bring, estimated from the trace of a polishing that stopped at
# polish_maxit. Near a maximum EM's gains shrink by a nearly constant ratio
# r per iteration, so the gains left add up to g r / (1 - r), g the last
# gain. r is the largest ratio of consecutive gains among the last five
# gains (fewer when there are fewer): along a flat ridge the ratio creeps
# towards 1, and the largest one seen errs on the side of a warning. 0 for
# a polishing that converged, Inf when the gains do not shrink or are too
# few to tell, NA without polishing or when the log-likelihood is not
# finite.
polish_rise_left <- function(polish) {
  if (is.null(polish) || is.null(polish$loglik)) return(NA_real_)
  if (isTRUE(polish$converged)) return(0)
  ll <- as.double(polish$loglik)
  g <- diff(ll)
  n <- length(g)
  if (!n || !all(is.finite(ll))) return(NA_real_)
  if (g[n] <= 0) return(0)
  k <- min(4L, n - 1L)
  if (k < 1L) return(Inf)
  last <- g[(n - k):n]
  if (any(last <= 0)) return(Inf)
  r <- max(last[-1] / last[-length(last)])
  if (!is.finite(r) || r >= 1) return(Inf)
  g[n] * r / (1 - r)
}

# What the polishing of the selected fit ran into, in words: NULL when it
# converged, or when it stopped at polish_maxit with a rise left that is
# not material; else the message of the warning. Advice to raise
# polish_maxit is given only when the iterations ran out while the
# log-likelihood was still rising materially, the one case in which more
# iterations help.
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
  if (it >= maxit && is.finite(gain) && gain >= tol) {
    left <- polish_rise_left(polish)
    if (left <= polish_material) return(NULL)
    return(paste0(head, " reached polish_maxit = ", maxit, if (maxit == 1) " iteration" else " iterations",
                  " while the log-likelihood still rose by ", format(gain, digits = 3), " in the last one (tolerance ",
                  format(tol), "), ", if (is.finite(left)) paste0("about ", format(left, digits = 2), " more to come")
                  else "with no sign of slowing down", "; increase polish_maxit"))
  }
  paste0(head, " stopped after ", it, " iterations without converging")
}
