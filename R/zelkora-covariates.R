# Covariates of class membership (latent class regression): the prior of
# class k for individual i is exp(x_i' beta_k) / sum_l exp(x_i' beta_l),
# class 1 the baseline (beta_1 = 0), x_i the row of the design matrix that
# stats::model.matrix() makes of the covariates (its first column the
# intercept). The native fit holds one design row per distinct row of
# (answers, covariates); everything else is here.

# zelkora(cbind(A, B) ~ x, data = df) and zelkora(f, df): the formula is
# the first unnamed argument of the call (or `formula =`), which R matches
# to the first of data, nbcluster, nb_restart, nb_iter_stop and sigma_init
# not given by name. `values` are those arguments (NULL when missing); the `...` of a calling function (`frame`) is passed on by its
# values. Returns the call made again with the formula as `covariates`, or
# NULL when the call holds no formula there.
formula_call <- function(call, values, frame) {
  f <- NULL
  for (v in values) if (inherits(v, "formula")) {
    f <- v
    break
  }
  if (is.null(f)) return(NULL)
  args <- list()
  for (i in seq_along(call)[-1]) {
    a <- as.list(call)[i]
    args <- c(args, if (identical(a[[1]], quote(...))) eval(quote(list(...)), frame) else a)
  }
  nms <- names(args)
  if (is.null(nms)) nms <- rep("", length(args))
  if ("covariates" %in% nms)
    stop_arg("covariates: a formula given both as the items' formula and as covariates = ; give one")
  at <- which(nms == "formula")
  if (!length(at)) at <- which(nms == "")[1]
  args[at] <- NULL
  args$covariates <- f
  as.call(c(call[[1]], args))
}

# The items and the design of the covariates of a data frame. A two-sided
# formula names the items on its left (cbind(A, B, C) ~ x); a one-sided one
# makes every column that is not a covariate an item. Rows with a missing
# covariate are dropped, with a message counting them. `design` is NULL for
# `~ 1`: the model without covariates.
covariate_design <- function(covariates, data) {
  if (!inherits(covariates, "formula"))
    stop_arg("covariates: a formula is needed, e.g. covariates = ~ x1 + x2")
  if (!is.data.frame(data))
    stop_arg("covariates: the items and the covariates must be columns of a data frame given as data")
  rhs <- if (length(covariates) == 3L) covariates[-2L] else covariates
  covars <- all.vars(rhs)
  absent <- setdiff(covars, names(data))
  if (length(absent))
    stop_arg("covariates: data has no column ", paste0("'", absent, "'", collapse = ", "))
  if (length(covariates) == 3L) {
    items <- all.vars(covariates[[2L]])
    absent <- setdiff(items, names(data))
    if (length(absent))
      stop_arg("covariates: the items ", paste0("'", absent, "'", collapse = ", "), " are not columns of data")
  } else {
    items <- setdiff(names(data), covars)
  }
  if (!length(items)) stop_arg("covariates: no column of data is left for the items")
  tt <- stats::terms(rhs, data = data)
  if (attr(tt, "intercept") != 1L)
    stop_arg("covariates: every class's prior has an intercept; remove the - 1 or + 0 from the formula")
  if (!length(attr(tt, "term.labels")))
    return(list(items = data[items], keep = NULL, design = NULL))
  mf <- stats::model.frame(tt, data, na.action = stats::na.pass)
  bad <- !stats::complete.cases(mf)
  if (all(bad)) stop_arg("covariates: every row has a missing covariate")
  if (any(bad))
    message_zk("zelkora_message_covariates", sum(bad), if (sum(bad) == 1L) " row" else " rows",
               " with a missing covariate dropped")
  mf <- mf[!bad, , drop = FALSE]
  x <- stats::model.matrix(tt, mf)
  info <- list(formula = rhs, terms = stats::delete.response(tt), xlevels = stats::.getXlevels(tt, mf),
               contrasts = attr(x, "contrasts"), columns = colnames(x))
  attr(x, "assign") <- NULL
  attr(x, "contrasts") <- NULL
  rownames(x) <- NULL
  list(items = data[!bad, items, drop = FALSE], keep = which(!bad), design = x, info = info)
}

# The design of the covariates of new rows, with the levels and contrasts of
# the fit; an error naming a covariate that newdata lacks.
design_for <- function(info, newdata) {
  need <- all.vars(info$terms)
  absent <- setdiff(need, names(newdata))
  if (length(absent))
    stop_arg("newdata lacks the covariate", if (length(absent) > 1L) "s " else " ",
             paste0("'", absent, "'", collapse = ", "))
  mf <- stats::model.frame(info$terms, as.data.frame(newdata), na.action = stats::na.pass, xlev = info$xlevels)
  x <- stats::model.matrix(info$terms, mf, contrasts.arg = info$contrasts)
  x[!stats::complete.cases(mf), ] <- NA_real_
  x
}

# The rows compressed on (answers, covariate row): rows with the same
# answers and different covariates are different profiles. The design row
# of every profile is that of its rows.
compress_with_design <- function(codes, weights, design) {
  key <- do.call(paste, c(lapply(seq_len(ncol(design)), function(j) sprintf("%.17g", design[, j])), sep = "\r"))
  ukey <- match(key, unique(key))
  comp <- compress_rows(cbind(codes, ukey), weights)
  first <- match(seq_len(nrow(comp$profiles)), comp$row)
  comp$profiles <- comp$profiles[, seq_len(ncol(codes)), drop = FALSE]
  colnames(comp$profiles) <- colnames(codes)
  comp$design <- design[first, , drop = FALSE]
  comp
}

# The distinct rows of the answers, their counts and the distinct row of
# every row of the data (the fit's `patterns`, which the checks of a fit
# compare with it): with covariates, the
# profiles of the fit also split the rows by covariates, so the answers
# are compressed alone.
answer_patterns <- function(prep, weights) {
  if (is.null(prep$design))
    return(list(codes = prep$profile_codes, counts = prep$profile_counts, row = prep$row_profile))
  comp <- compress_rows(prep$codes, weights)
  list(codes = comp$profiles, counts = comp$counts, row = comp$row)
}

# The coefficients of the native fit (design columns x native classes) for
# the classes in canonical order (class c is native class perm[c]), against
# class 1.
membership_model <- function(beta, perm, columns) {
  b <- beta[, perm, drop = FALSE]
  b <- b - b[, 1L]
  dimnames(b) <- list(columns, paste0("class ", seq_along(perm)))
  list(coefficients = b)
}

# log pi_ik for the rows of a design matrix.
log_priors <- function(beta, x) {
  eta <- x %*% beta
  top <- row_max(eta)
  eta - (top + log(rowSums(exp(eta - top))))
}

# The largest entry of every row of a matrix.
row_max <- function(m) {
  top <- m[, 1L]
  for (k in seq_len(ncol(m))[-1L]) top <- pmax(top, m[, k])
  top
}

# The rows i of a matrix that may be NULL.
rows_of <- function(x, i) if (is.null(x)) NULL else x[i, , drop = FALSE]

# The priors of the rows of the fitted data (fitted(type = "prior")).
fitted_priors <- function(object, f) {
  n <- nrow(f$posterior)
  if (is.null(f$model$membership))
    return(matrix(f$proportions, n, length(f$proportions), byrow = TRUE, dimnames = dimnames(f$posterior)))
  p <- exp(log_priors(f$model$membership$coefficients, object$covariates$design))
  dimnames(p) <- dimnames(f$posterior)
  p
}

# Standard errors of the coefficients of class membership, from the
# observed information of all the free parameters of the fit (the
# coefficients, and in every class the block probabilities, the path
# weights and rho, correspondences held fixed): minus the derivative of the
# total score, which is written out per distinct row and differentiated
# numerically (central differences). A probability at its bound (below
# 1e-8 from 0 or 1) is held fixed, as the likelihood has no slope there.
# NA where the information has a clearly negative eigenvalue (a fit that
# is not at a maximum).
membership_se <- function(object, f) {
  B <- f$model$membership$coefficients
  y <- object$covariates$codes
  w <- object$covariates$counts
  x <- object$covariates$profiles
  sc <- score_setup(f$model, B)
  theta <- sc$theta
  grad <- function(th) colSums(w * row_scores(sc, th, y, x))
  P <- length(theta)
  H <- matrix(0, P, P)
  for (j in seq_len(P)) {
    h <- 1e-6 * max(1, abs(theta[j]))
    if (sc$kind[j] != "beta") h <- min(h, theta[j] / 2, (1 - theta[j]) / 2)
    up <- theta
    dn <- theta
    up[j] <- up[j] + h
    dn[j] <- dn[j] - h
    H[, j] <- (grad(up) - grad(dn)) / (2 * h)
  }
  H <- (H + t(H)) / 2
  se <- matrix(NA_real_, nrow(B), ncol(B), dimnames = dimnames(B))
  # A generalised inverse: the directions the likelihood does not determine
  # (the rho and margins of a pair of two-level variables, whose table has
  # fewer free cells than they are parameters) are left out, which leaves
  # the variance of the coefficients, which the data determine, as it is.
  e <- tryCatch(eigen(-H, symmetric = TRUE), error = function(e) NULL)
  if (is.null(e) || !all(is.finite(e$values)) || max(e$values) <= 0 || min(e$values) < -1e-6 * max(e$values))
    return(se)
  keep <- e$values > 1e-9 * max(e$values)
  V <- e$vectors[, keep, drop = FALSE] %*% (t(e$vectors[, keep, drop = FALSE]) / e$values[keep])
  at <- which(sc$kind == "beta")
  v <- diag(V)[at]
  se[cbind(sc$row[at], sc$col[at])] <- ifelse(v >= 0, sqrt(v), NA_real_)
  se[, 1L] <- NA_real_
  se
}

# The free parameters of a fit as one vector: the coefficients of classes
# 2 ... K, then block by block the probabilities of every variable but the
# largest of each (the largest is one minus the others), of tau but its
# largest, and rho, those at a bound left out.
score_setup <- function(model, B) {
  theta <- numeric(0)
  kind <- character(0)
  row <- integer(0)
  col <- integer(0)
  add <- function(v, k, r, cc) {
    theta <<- c(theta, v)
    kind <<- c(kind, rep(k, length(v)))
    row <<- c(row, r)
    col <<- c(col, cc)
  }
  for (k in seq_len(ncol(B))[-1L]) add(B[, k], "beta", seq_len(nrow(B)), rep(k, nrow(B)))
  inner <- function(p) 1e-8 < p & p < 1 - 1e-8
  free <- function(p) {
    ref <- which.max(p)
    which(seq_along(p) != ref & inner(p))
  }
  blocks <- list()
  for (k in seq_along(model$classes)) for (b in seq_along(model$classes[[k]])) {
    blk <- model$classes[[k]][[b]]
    e <- list(k = k, blk = blk, alpha = list(), tau = NULL, rho = NULL)
    for (j in seq_along(blk$alpha)) {
      m <- free(blk$alpha[[j]])
      e$alpha[[j]] <- length(theta) + seq_along(m)
      names(e$alpha[[j]]) <- m
      add(blk$alpha[[j]][m], "alpha", rep(NA_integer_, length(m)), rep(k, length(m)))
    }
    if (!is.null(blk$delta)) {
      m <- free(blk$tau)
      e$tau <- stats::setNames(length(theta) + seq_along(m), m)
      add(blk$tau[m], "tau", rep(NA_integer_, length(m)), rep(k, length(m)))
      if (inner(blk$rho)) {
        e$rho <- length(theta) + 1L
        add(blk$rho, "rho", NA_integer_, k)
      }
    }
    blocks[[length(blocks) + 1L]] <- e
  }
  list(theta = theta, kind = kind, row = row, col = col, blocks = blocks, B = B)
}

# A probability vector with the free entries `at` (indices into theta,
# named by level) set from theta and its largest entry the rest.
with_free <- function(p, at, theta) {
  if (!length(at)) return(p)
  m <- as.integer(names(at))
  ref <- which.max(p)
  p[m] <- theta[at]
  p[ref] <- 1 - sum(p[-ref])
  p
}

# The score of every distinct row (rows of y, design rows x) for the
# parameters theta: d log sum_k pi_ik f_k(y_i) / d theta. A missing answer
# (code 0) is summed over, as in the fit.
row_scores <- function(sc, theta, y, x) {
  n <- nrow(y)
  B <- sc$B
  K <- ncol(B)
  at <- which(sc$kind == "beta")
  B[cbind(sc$row[at], sc$col[at])] <- theta[at]
  logf <- matrix(0, n, K)
  parts <- vector("list", length(sc$blocks))
  for (e in seq_along(sc$blocks)) {
    s <- sc$blocks[[e]]
    blk <- s$blk
    v <- blk$vars
    alpha <- lapply(seq_along(blk$alpha), function(j) with_free(blk$alpha[[j]], s$alpha[[j]], theta))
    # Probability of every row's answer under each variable's alpha (1 for
    # a missing answer), and its derivatives in the free entries.
    a <- vapply(seq_along(v), function(j) {
      yj <- y[, v[j]]
      ifelse(yj > 0, alpha[[j]][pmax(yj, 1L)], 1)
    }, numeric(n))
    a <- matrix(a, n)
    indep <- a[, 1L]
    for (j in seq_along(v)[-1L]) indep <- indep * a[, j]
    # The derivatives in the block's own parameters, columns `own` of theta.
    own <- c(unlist(s$alpha), s$tau, s$rho)
    d <- matrix(0, n, length(own))
    at_own <- function(q) match(q, own)
    dalpha <- function(j, factor) {
      yj <- y[, v[j]]
      ref <- which.max(blk$alpha[[j]])
      for (q in seq_along(s$alpha[[j]])) {
        m <- as.integer(names(s$alpha[[j]])[q])
        d[, at_own(s$alpha[[j]][q])] <<- factor * ((yj == m) / alpha[[j]][m] - (yj == ref) / alpha[[j]][ref])
      }
    }
    if (is.null(blk$delta)) {
      f <- indep
      dalpha(1L, 1)
    } else {
      rho <- if (is.null(s$rho)) blk$rho else theta[s$rho]
      tau <- with_free(blk$tau, s$tau, theta)
      # c[i, h]: whether row i's observed answers lie on path h.
      cons <- matrix(1, n, length(tau))
      for (j in seq_along(v)) {
        on <- outer(y[, v[j]], blk$delta[j, ], `==`)
        on[y[, v[j]] == 0L, ] <- TRUE
        cons <- cons * on
      }
      dep <- as.vector(cons %*% tau)
      f <- (1 - rho) * indep + rho * dep
      for (j in seq_along(v)) dalpha(j, (1 - rho) * indep / f)
      ref <- which.max(blk$tau)
      for (q in seq_along(s$tau)) {
        m <- as.integer(names(s$tau)[q])
        d[, at_own(s$tau[q])] <- rho * (cons[, m] - cons[, ref]) / f
      }
      if (!is.null(s$rho)) d[, at_own(s$rho)] <- (dep - indep) / f
    }
    logf[, s$k] <- logf[, s$k] + log(f)
    parts[[e]] <- list(cols = own, d = d)
  }
  lp <- log_priors(B, x)
  lj <- lp + logf
  top <- row_max(lj)
  t <- exp(lj - top)
  t <- t / rowSums(t)
  pi <- exp(lp)
  S <- matrix(0, n, length(theta))
  for (q in at) S[, q] <- x[, sc$row[q]] * (t[, sc$col[q]] - pi[, sc$col[q]])
  for (e in seq_along(sc$blocks)) {
    cols <- parts[[e]]$cols
    # (A row the class cannot produce, posterior 0, adds nothing, though
    # the derivatives of its density are not finite.)
    tk <- t[, sc$blocks[[e]]$k]
    d <- parts[[e]]$d
    d[tk == 0, ] <- 0
    if (length(cols)) S[, cols] <- S[, cols] + tk * d
  }
  S
}

# coef()'s rows of kind "membership", one per class after the first and
# term of the design, with the columns `term` and `se` (NA in the other
# rows).
membership_rows <- function(out, object, f, se = TRUE) {
  B <- f$model$membership$coefficients
  K <- ncol(B)
  out$term <- NA_character_
  if (K < 2L) return(out)
  s <- if (se) membership_se(object, f) else matrix(NA_real_, nrow(B), K)
  cls <- rep(seq_len(K)[-1L], each = nrow(B))
  s <- as.vector(s[, -1L])
  note <- if (!se) "not computed (se = FALSE)" else ifelse(is.na(s), "information not determined", NA_character_)
  add <- data.frame(class = cls, block = NA_integer_, variable = NA_character_, level = NA_character_,
                    kind = "membership", value = as.vector(B[, -1L]), identified = TRUE,
                    se = s, se_note = note, term = rep(rownames(B), K - 1L), stringsAsFactors = FALSE)
  add <- add[names(out)]
  out <- rbind(out, add)
  rownames(out) <- NULL
  out
}

# The classes of the rows of a design matrix drawn from their priors (one
# uniform draw per row).
draw_classes <- function(beta, x) {
  p <- exp(log_priors(beta, x))
  u <- stats::runif(nrow(p))
  cum <- t(apply(p, 1, cumsum))
  if (ncol(p) == 1L) cum <- t(cum)
  as.integer(1L + rowSums(u > cum[, -ncol(p), drop = FALSE]))
}

# The design rows whose priors simulate() draws the classes from: those of
# newdata, else of the fitted data; NULL without covariates. nsim, when
# given, must be their number.
simulation_design <- function(object, nsim, newdata) {
  if (is.null(object$covariates)) {
    if (!is.null(newdata)) stop_arg("newdata: the fit has no covariates; simulate() draws from the proportions")
    return(NULL)
  }
  x <- if (is.null(newdata)) object$covariates$design else design_for(object$covariates, newdata)
  if (anyNA(x)) stop_arg("newdata: a row has a missing covariate")
  if (!is.null(nsim) && !identical(as.numeric(nsim), as.numeric(nrow(x))))
    stop_arg("nsim: the fit has covariates, so simulate() draws one individual per row of ",
             if (is.null(newdata)) "the fitted data" else "newdata", " (", nrow(x), "), not ", nsim)
  x
}

# tidy()'s rows of the coefficients: the design term as the variable, and
# the standard errors.
membership_tidy <- function(out, cf) {
  m <- cf$kind == "membership"
  out$variable[m] <- cf$term[m]
  out
}

# print()'s line on the covariates of a fit (NULL without).
covariates_line <- function(x) {
  if (is.null(x$covariates)) return(NULL)
  paste0("covariates of class membership: ", paste(deparse(x$covariates$formula), collapse = " "), " (",
         length(x$covariates$columns), " coefficients per class after the first)")
}

# predict()'s rows of newdata with a missing covariate: their posterior is
# NA, with a warning counting them; the rows left of `lost` (posteriors
# that are not finite) are returned for the warning about impossible rows.
unknown_covariates <- function(design, lost) {
  gap <- !stats::complete.cases(design)
  if (any(gap))
    warning(sum(gap), if (sum(gap) > 1L) " rows of newdata have" else " row of newdata has",
            " a missing covariate; posterior and class set to NA", call. = FALSE)
  lost & !gap
}
