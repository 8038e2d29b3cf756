# Standard errors of a fit's continuous parameters from the observed
# information (computed natively, src/information.cpp), on the free
# parametrisation documented in ?vcov.zelkora, carried back to the
# probability scale by the delta method.

# Estimates closer than this to 0 or 1 are on the boundary (EM reaches a
# boundary slowly and leaves such values there): held fixed,
# with no standard error.
se_boundary <- 1e-5

# Relative size of the smallest eigenvalue of the information below which
# it counts as singular. The differences are accurate to about 1e-8, but a
# direction the data do not determine shows an eigenvalue of the size of
# what the fit's convergence leaves of the gradient (about 1e-6 here),
# while a level of probability 1e-3 in a class of 100 is still near 1e-4.
se_singular <- 1e-6

# The probability vectors and rhos of a fit, each with its free coordinates:
# a list of entries with kind, class, block, var (place in the block, alpha
# only), variable, level names, values, free (levels with a coordinate),
# reference (the level the coordinates are ratios to), note (why an entry
# has no standard error, NA when it has one) and held (the coordinates left
# out of the information: rho of a block the data do not determine).
se_layout <- function(f) {
  K <- length(f$proportions)
  out <- list()
  vec <- function(kind, k, b, j, variable, p, note_all = NA_character_, identified = TRUE) {
    lev <- names(p)
    p <- as.double(p)
    off <- p < se_boundary | p > 1 - se_boundary
    inside <- which(!off)
    note <- ifelse(off, "on the boundary", NA_character_)
    if (!is.na(note_all)) note[] <- note_all
    free <- if (length(inside) >= 2L && is.na(note_all)) inside[-1L] else integer(0)
    if (length(inside) < 2L && is.na(note_all)) note[] <- "on the boundary"
    if (!identified) note[is.na(note)] <- "not identified"
    list(kind = kind, class = k, block = b, var = j, variable = variable, level = lev, value = unname(p),
         free = free, reference = if (length(free)) inside[1L] else NA_integer_, note = note, held = FALSE)
  }
  props <- f$proportions
  names(props) <- paste("class", seq_len(K))
  out[[1L]] <- vec("proportion", NA, NA, NA, NA, props, if (K == 1L) "fixed at 1 (one class)" else NA_character_)
  for (k in seq_len(K)) for (b in seq_along(f$blocks[[k]])) {
    blk <- f$blocks[[k]][[b]]
    ok <- block_identified(blk)
    dep <- !is.null(blk$delta)
    rho_off <- dep && (blk$rho < se_boundary || blk$rho > 1 - se_boundary)
    if (dep) {
      r <- list(kind = "rho", class = k, block = b, var = NA, variable = NA, level = NA, value = blk$rho,
                free = if (rho_off) integer(0) else 1L, reference = NA_integer_,
                note = if (rho_off) "on the boundary" else if (!ok) "not identified" else NA_character_,
                held = !rho_off && !ok)
      out[[length(out) + 1L]] <- r
    }
    at_one <- dep && blk$rho > 1 - se_boundary
    for (j in seq_along(blk$variables))
      out[[length(out) + 1L]] <- vec("alpha", k, b, j, blk$variables[j], blk$alpha[[j]],
                                     if (at_one) "rho at 1: alpha not determined" else NA_character_, ok)
    if (dep)
      out[[length(out) + 1L]] <- vec("tau", k, b, NA, blk$variables[1], blk$tau,
                                     if (blk$rho < se_boundary) "rho at 0: tau not determined" else NA_character_, ok)
  }
  out
}

# The name of an entry's coordinate (ratio = TRUE: the log-ratio of the
# vcov() parametrisation) or of one of its probabilities.
se_name <- function(e, i, ratio = FALSE) {
  where <- function(...) paste0(e$kind, "[", paste(c(...), collapse = ", "), "]")
  lev <- if (ratio) paste0(e$level[i], " vs ", e$level[e$reference]) else e$level[i]
  switch(e$kind,
         proportion = paste0("proportion[", lev, "]"),
         rho = where(paste("class", e$class), paste("block", e$block)),
         alpha = where(paste("class", e$class), paste("block", e$block), paste0(e$variable, ": ", lev)),
         tau = where(paste("class", e$class), paste("block", e$block), lev))
}

# The observed information of the fit on the coordinates of `layout`
# (those not held), its inverse, and what could not be inverted.
se_information <- function(object, f, layout, max_parameters, over = "error", hold = TRUE) {
  if (!hold) for (i in seq_along(layout)) layout[[i]]$held <- FALSE
  pat <- fit_patterns(object)
  counts <- if (is.null(pat$counts)) rep(1, nrow(pat$codes)) else as.double(pat$counts)
  rows <- list()
  nm <- character(0)
  kind_code <- c(proportion = 1L, alpha = 2L, tau = 3L, rho = 4L)
  for (e in layout) for (i in e$free) {
    nm <- c(nm, se_name(e, i, ratio = e$kind != "rho"))
    if (e$held) next
    lev <- if (e$kind == "proportion") 0L else i
    rows[[length(rows) + 1L]] <- c(kind_code[[e$kind]], if (e$kind == "proportion") i else e$class,
                                   if (is.na(e$block)) 0L else e$block, if (is.na(e$var)) 0L else e$var, lev)
  }
  p <- length(rows)
  n <- nrow(pat$codes)
  if (p > max_parameters && over == "none") return(NULL)
  if (p > max_parameters)
    stop_arg("the standard errors of this fit need the information of ", p, " free parameters on ", n,
             " distinct rows: about ", format(signif(8 * (p * p + 2 * n * p) / 2^20, 2)), " MB and ",
             format(signif(n * length(f$proportions) * p * p / 2, 2)), " multiply-adds; max_parameters = ",
             max_parameters, " stops it (raise it to compute them)")
  theta <- matrix(as.integer(unlist(rows)), ncol = 5L, byrow = TRUE)
  # Class, block, variable and level as the native entries count them.
  theta[, 2:5] <- theta[, 2:5] - 1L
  codes <- pat$codes
  storage.mode(codes) <- "integer"
  info <- if (p) .Call(C_zelkora_information, native_model(f$model), codes, counts, theta) else matrix(0, 0, 0)
  held <- unlist(lapply(layout, function(e) rep(e$held, length(e$free))))
  list(info = info, names = nm, held = held, inverse = se_invert(info))
}

# The inverse of the information, or, when it is singular (or not positive
# definite: not a maximum), its inverse on the directions it determines,
# with the coordinates that load on the others marked.
se_invert <- function(info) {
  p <- nrow(info)
  if (!p) return(list(vcov = info, lost = logical(0), problem = NULL))
  ev <- eigen(info, symmetric = TRUE)
  top <- max(abs(ev$values))
  bad <- ev$values <= se_singular * top
  if (!any(bad)) return(list(vcov = chol2inv(chol(info)), lost = rep(FALSE, p), problem = NULL))
  good <- which(!bad)
  v <- ev$vectors[, good, drop = FALSE] %*% (t(ev$vectors[, good, drop = FALSE]) / ev$values[good])
  lost <- rowSums(ev$vectors[, bad, drop = FALSE]^2) > 1e-6
  problem <- if (any(ev$values < -1e-3 * top)) "the information is not positive definite (not a maximum)"
             else "the information is singular"
  list(vcov = v, lost = lost, problem = problem)
}

# Standard errors (and the covariance of the coordinates) of a fit: what
# coef(), vcov() and confint() report.
# Over max_parameters, `over = "none"` gives no standard error (each
# noted) instead of the error.
parameter_errors <- function(object, nbcluster = NULL, max_parameters = 1000, over = "error") {
  if (!inherits(object, "zelkora")) stop_arg("object must be a fit of zelkora()")
  if (!is.numeric(max_parameters) || length(max_parameters) != 1L || is.na(max_parameters) || max_parameters < 0)
    stop_arg("max_parameters must be a number >= 0, not ", show_value(max_parameters))
  f <- pick_fit(object, nbcluster)
  if (!is.null(f$model$membership))
    stop_arg("vcov() and confint() are not computed for fits with covariates of class membership yet: ",
             "coef() gives the standard errors of the membership coefficients")
  layout <- se_layout(f)
  inf <- se_information(object, f, layout, max_parameters, over)
  if (is.null(inf)) {
    entries <- lapply(layout, function(e) {
      note <- ifelse(is.na(e$note), paste0("not computed: above max_parameters = ", max_parameters), e$note)
      list(e = e, se = rep(NA_real_, length(e$value)), note = note)
    })
    return(list(entries = entries, vcov = NULL, f = f))
  }
  # The covariance of all coordinates (held ones NA), and the coordinates
  # whose variance the information leaves undetermined.
  p_all <- length(inf$names)
  V <- matrix(NA_real_, p_all, p_all, dimnames = list(inf$names, inf$names))
  fit_at <- which(!inf$held)
  V[fit_at, fit_at] <- inf$inverse$vcov
  lost <- rep(FALSE, p_all)
  lost[fit_at] <- inf$inverse$lost
  if (!is.null(inf$inverse$problem))
    warn_zk("zelkora_warning_singular", inf$inverse$problem, " in ", sum(inf$inverse$lost),
            " of its ", length(fit_at), " directions: those parameters get no standard error")
  at <- 0L
  entries <- lapply(layout, function(e) {
    idx <- at + seq_along(e$free)
    at <<- at + length(e$free)
    se <- rep(NA_real_, length(e$value))
    note <- e$note
    if (length(idx)) {
      Vf <- V[idx, idx, drop = FALSE]
      gone <- lost[idx]
      if (e$kind == "rho") {
        se <- sqrt(Vf[1, 1]) * e$value * (1 - e$value)
      } else {
        p <- e$value
        J <- -outer(p, p[e$free])
        J[cbind(e$free, seq_along(e$free))] <- J[cbind(e$free, seq_along(e$free))] + p[e$free]
        inside <- c(e$reference, e$free)
        s <- sqrt(pmax(0, diag(J %*% Vf %*% t(J))))
        se[inside] <- s[inside]
      }
      # An entry moved by a coordinate that the information does not determine.
      if (any(gone)) {
        touched <- if (e$kind == "rho") TRUE else seq_along(e$value) %in% c(e$reference, e$free)
        note[touched & is.na(note)] <- "information singular"
      }
      se[!is.na(note)] <- NA_real_
      # The coordinates of a block that is not identified have no variance.
      if (any(!is.na(note) & note == "not identified")) {
        V[idx, ] <<- NA_real_
        V[, idx] <<- NA_real_
      }
    }
    list(e = e, se = se, note = note)
  })
  V[lost, ] <- NA_real_
  V[, lost] <- NA_real_
  list(entries = entries, vcov = V, f = f)
}

# Intervals of probabilities p with standard errors se, at `level`, made on
# the logit scale (the delta method: se / (p (1 - p))) and carried back, so
# that they stay inside (0, 1): a two-column matrix.
logit_interval <- function(p, se, level) {
  z <- stats::qnorm(1 - (1 - level) / 2)
  s <- se / (p * (1 - p))
  l <- stats::qlogis(p)
  cbind(stats::plogis(l - z * s), stats::plogis(l + z * s))
}

#' Standard errors, covariance and confidence intervals of a fit
#'
#' The standard errors of the continuous parameters of a fit (the class
#' proportions, every alpha, rho and tau), the structure and the
#' correspondences of the fit held as they were selected: the inverse of
#' the observed information (minus the Hessian of the observed-data
#' log-likelihood, not the outer product of the scores) on a free
#' parametrisation, carried back to the probability scale by the delta
#' method. [coef()][coef.zelkora] gives them in its `se` column.
#'
#' **The parametrisation** of `vcov()`: every probability vector (the
#' proportions, an alpha, a tau) by its multinomial logits
#' \eqn{\log(p_c / p_r)}, the reference \eqn{r} the first level whose
#' estimate is not on the boundary, one coordinate per other level; rho by
#' its logit \eqn{\log(\rho / (1 - \rho))}. Coordinates are named as
#' `"proportion[class 2 vs class 1]"`, `"alpha[class 1, block 3, PURPOSE:
#' Depends vs Good]"`, `"tau[class 1, block 2, Fair vs Good]"` and `"rho[class
#' 1, block 2]"`.
#'
#' **No standard error** (NA, with the reason in coef()'s `se_note`) for:
#' an estimate on the boundary (closer than 1e-5 to 0 or 1: held fixed, the
#' others of its vector given it); the tau of a block whose rho is at 0, and
#' the alpha of a block whose rho is at 1 (not determined); the parameters
#' of a block that the data do not determine (`identified` is `FALSE` in
#' coef(): its rho is held at its estimate while the others are computed,
#' which leaves the other blocks' errors as they are); the proportion of a
#' single class. When the information is singular or not positive definite
#' in other directions, a warning (class `"zelkora_warning_singular"`) says
#' so and the parameters that move along those directions get none.
#'
#' **Cost.** The information is computed natively, on the threads of
#' `options(Zelkora.threads)`: the derivatives of each block's
#' log-probabilities by central differences (about \eqn{2 q^2} passes over
#' the distinct rows for a block of \eqn{q} free parameters), then
#' \eqn{p^2/2} sums over the distinct rows for \eqn{p} free parameters in
#' all, with about \eqn{16 n p} bytes of derivatives for \eqn{n} distinct
#' rows. Above `max_parameters` free parameters (1000: a few seconds on one
#' thread for a thousand distinct rows) it stops with an error that gives
#' the size; raise it to compute them anyway.
#'
#' `confint()` gives Wald intervals on the logit scale of each probability,
#' \eqn{\mathrm{logit}(p) \pm z \cdot se / (p (1 - p))}, carried back, so
#' that they stay inside (0, 1).
#'
#' @param object an object of class `"zelkora"`.
#' @param nbcluster `NULL` for the selected model, or one of the numbers of
#'   classes fitted, for the best fit of that K.
#' @param max_parameters the most free parameters whose information is
#'   computed (see Cost).
#' @param parm for `confint()`: the parameters (names or positions among
#'   the rows of the result); all by default.
#' @param level the confidence level.
#' @param ... unused: an argument given here is an error naming it.
#' @return `vcov()`: the covariance matrix of the coordinates, with their
#'   names; the rows and columns of coordinates without a variance are NA.
#'
#'   `confint()`: a matrix with one row per proportion, rho, alpha and tau
#'   (named as the coordinates, without the reference), the lower and upper
#'   bounds in its columns; NA where there is no standard error.
#' @seealso [coef.zelkora()], [goodness_of_fit()], [bivariate_residuals()].
#' @examples
#' data(gss82)
#' lc <- zelkora(gss82, 2, sigma_init = 1:4, nb_iter_stop = 0, seed = 1)
#' cf <- coef(lc)
#' head(cf[cf$kind == "alpha", c("class", "variable", "level", "value", "se")])
#' sqrt(diag(vcov(lc)))[1:3]
#' head(confint(lc))
#' @md
#' @export
vcov.zelkora <- function(object, nbcluster = NULL, max_parameters = 1000, ...) {
  no_extra_arguments("vcov", ...)
  parameter_errors(object, nbcluster, max_parameters)$vcov
}

#' @rdname vcov.zelkora
#' @export
confint.zelkora <- function(object, parm, level = 0.95, nbcluster = NULL, max_parameters = 1000, ...) {
  no_extra_arguments("confint", ...)
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1)
    stop_arg("level must be a number inside (0, 1), not ", show_value(level))
  pe <- parameter_errors(object, nbcluster, max_parameters)
  rows <- lapply(pe$entries, function(x) {
    e <- x$e
    ci <- logit_interval(e$value, x$se, level)
    rownames(ci) <- vapply(seq_along(e$value), function(i) se_name(e, i), "")
    ci
  })
  out <- do.call(rbind, rows)
  # In the order of coef(): each class's proportion, then its blocks.
  cls <- unlist(lapply(pe$entries, function(x)
    if (x$e$kind == "proportion") seq_along(x$e$value) else rep(x$e$class, length(x$e$value))))
  out <- out[order(cls, seq_along(cls)), , drop = FALSE]
  colnames(out) <- paste(format(100 * c((1 - level) / 2, 1 - (1 - level) / 2), trim = TRUE, digits = 3), "%")
  if (!missing(parm)) {
    if (is.character(parm) && !all(parm %in% rownames(out)))
      stop_arg("parm names no parameter of the fit: ", paste(setdiff(parm, rownames(out)), collapse = ", "))
    out <- out[parm, , drop = FALSE]
  }
  out
}

# The standard errors as rows keyed like coef()'s: kind, class, block,
# variable, level, se, se_note.
se_rows <- function(pe) {
  do.call(rbind, lapply(pe$entries, function(x) {
    e <- x$e
    n <- length(e$value)
    data.frame(kind = e$kind, class = if (e$kind == "proportion") seq_len(n) else rep(e$class, n),
               block = rep(e$block, n), variable = rep(e$variable, n),
               level = if (e$kind %in% c("alpha", "tau")) e$level else NA_character_,
               se = x$se, se_note = x$note, stringsAsFactors = FALSE)
  }))
}
