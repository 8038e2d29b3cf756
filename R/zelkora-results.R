# From the list of one native run (columns in the native order `ord`) to a
# fit in the user's terms: column order and names, level labels, block
# labels numbered by first appearance, classes in canonical order.
#
# The native entries count variables, classes, labels, distinct rows and
# the modalities of a correspondence from 0; R's objects count from 1. The
# conversion is made here only: native_rows() and native_blocks() on the
# way in, native_model() on the way out.

build_fit <- function(res, prep, ord) {
  par <- res$parameters
  sig_native <- res$sigma
  K <- nrow(sig_native)
  vars <- prep$variables

  classes <- lapply(seq_len(K), function(k) native_blocks(sig_native[k, ], par, k, ord))
  sigma <- matrix(0L, K, length(vars), dimnames = list(NULL, vars))
  for (k in seq_len(K)) {
    # Blocks are listed in the order of their first variable along the user's
    # columns, and labelled 1, 2, ... in that order.
    first <- vapply(classes[[k]], function(b) min(b$vars), numeric(1))
    classes[[k]] <- classes[[k]][order(first)]
    for (b in seq_along(classes[[k]])) sigma[k, classes[[k]][[b]]$vars] <- b
  }
  prop <- as.double(par$proportions)

  key <- c(list(-round(prop, 12)), lapply(seq_along(vars), function(j) sigma[, j]))
  perm <- do.call(order, key)
  sigma <- sigma[perm, , drop = FALSE]
  rownames(sigma) <- paste0("class ", seq_len(K))
  prop <- prop[perm]
  names(prop) <- rownames(sigma)
  model <- list(proportions = prop, classes = classes[perm])
  if (!is.null(res$beta)) model$membership <- membership_model(res$beta, perm, prep$covariates$columns)

  # The native fit sees the distinct rows only (profile i = row i of
  # prep$profile_codes); prep$row_profile gives the profile of every row of
  # the data (NA for a row of weight 0, classified under the fit below).
  profile <- if (is.null(prep$row_profile)) native_rows(res$partition) else prep$row_profile
  codes_of_profiles <- if (is.null(prep$profile_codes)) prep$codes else prep$profile_codes
  post <- profile_posterior(res$probapost[, perm, drop = FALSE], native_rows(res$partition), model,
                            codes_of_profiles, prep$profile_design)
  if (!is.null(res$scaled_rows)) {
    # Profiles whose joint probabilities lie below the range of doubles:
    # their posteriors from the logarithms the fit returns.
    post[native_rows(res$scaled_rows), ] <- posterior_from_log(res$log_probapost[, perm, drop = FALSE])
  }
  posterior <- post[profile, , drop = FALSE]
  unfitted <- which(is.na(profile))
  if (length(unfitted))
    posterior[unfitted, ] <- posterior_from_log(log_joint(model, prep$codes[unfitted, , drop = FALSE],
                                                          rows_of(prep$design, unfitted)))
  dimnames(posterior) <- list(prep$row_names, rownames(sigma))
  w <- if (is.null(prep$weights)) rep(1, nrow(posterior)) else prep$weights
  certainty <- classification_criteria(posterior, w, as.double(res$bic))
  classification <- max.col_first(posterior)
  names(classification) <- prep$row_names

  list(nbcluster = K,
       loglik = as.double(res$likelihood),
       bic = as.double(res$bic),
       icl = certainty[["icl"]],
       entropy_r2 = certainty[["entropy_r2"]],
       nb_param = as.integer(res$nb_param),
       sigma = sigma,
       proportions = prop,
       blocks = describe_blocks(model, prep),
       posterior = posterior,
       classification = classification,
       model = model)
}

# Posterior class probabilities of every profile from the joint
# probabilities of the native fit. Profiles whose joint probabilities all
# underflowed to zero are computed again on the log scale, from the codes of
# one individual of the profile.
profile_posterior <- function(joint, profile, model, codes, design = NULL) {
  post <- normalise_rows(joint)
  lost <- which(!is.finite(rowSums(post)))
  if (length(lost))
    post[lost, ] <- posterior_from_log(log_joint(model, codes[match(lost, profile), , drop = FALSE],
                                                 rows_of(design, lost)))
  post
}

# ICL and the entropy R^2 of a classification, from posterior probabilities
# t_ik of rows weighted by w_i:
#   ICL = BIC + sum_i w_i log t_i,c(i), c(i) the class of largest t_ik, the
#   BIC (larger is better) penalised by the uncertainty of the assignment;
#   R^2 = 1 - E / (n log K), with E = -sum_i w_i sum_k t_ik log t_ik and
#   n = sum_i w_i: 1 for a certain classification, 0 when every t_ik = 1/K;
#   undefined (NA) for one class.
classification_criteria <- function(post, w, bic) {
  K <- ncol(post)
  keep <- w > 0
  post <- post[keep, , drop = FALSE]
  w <- w[keep]
  if (anyNA(post)) return(c(icl = NA_real_, entropy_r2 = NA_real_))
  top <- post[cbind(seq_len(nrow(post)), max.col(post, ties.method = "first"))]
  icl <- bic + sum(w * log(top))
  tlogt <- ifelse(post > 0, post * log(post), 0)
  entropy <- -sum(w * rowSums(tlogt))
  r2 <- if (K > 1L) 1 - entropy / (sum(w) * log(K)) else NA_real_
  c(icl = icl, entropy_r2 = r2)
}

# 0-based native row (or class) numbers as R's.
native_rows <- function(i) as.integer(i) + 1L

# A model held in R (1-based variables and codes of delta) as the native
# entries read it.
native_model <- function(model) {
  model$classes <- lapply(model$classes, function(blocks) lapply(blocks, function(blk) {
    blk$vars <- as.integer(blk$vars) - 1L
    if (!is.null(blk$delta)) blk$delta <- blk$delta - 1L
    blk
  }))
  model
}

# The blocks of one class from the native parameter lists. A block holds
# `vars` (user column indices, in native order: the first variable has the
# most levels), `rho`, `alpha` (list of probability vectors), `tau` and
# `delta` (q x m_1 matrix of 1-based codes; NULL for a single variable).
native_blocks <- function(labels, par, k, ord) {
  blocks <- list()
  for (b in sort(unique(labels))) {
    cols <- which(labels == b)
    q <- length(cols)
    blk <- list(vars = ord[cols], rho = 0,
                alpha = lapply(par$alpha[[k]][[b + 1]], as.double),
                tau = NULL, delta = NULL)
    if (q >= 2L) {
      blk$rho <- as.double(par$rho[[k]][b + 1])
      blk$tau <- as.double(par$tau[[k]][[b + 1]])
      blk$delta <- matrix(as.integer(unlist(par$delta[[k]][[b + 1]])) + 1L, nrow = q)
    }
    blocks[[length(blocks) + 1L]] <- blk
  }
  blocks
}

describe_blocks <- function(model, prep) {
  vars <- prep$variables
  lev <- prep$levels
  out <- lapply(model$classes, function(blocks) {
    lapply(blocks, function(blk) {
      v <- vars[blk$vars]
      alpha <- Map(function(p, j) stats::setNames(p, lev[[j]]), blk$alpha, blk$vars)
      names(alpha) <- v
      desc <- list(variables = v, rho = blk$rho, alpha = alpha, tau = NULL, delta = NULL)
      if (!is.null(blk$delta)) {
        desc$tau <- stats::setNames(blk$tau, lev[[blk$vars[1]]])
        cols <- lapply(seq_along(blk$vars), function(i) {
          level_factor(lev[[blk$vars[i]]], blk$delta[i, ])
        })
        names(cols) <- v
        desc$delta <- as.data.frame(cols, optional = TRUE, stringsAsFactors = FALSE)
        names(desc$delta) <- v
      }
      desc
    })
  })
  names(out) <- names(model$proportions)
  # Named by their labels in sigma (the recorded results of the former
  # search hold these names); print() and the tables number the blocks of
  # several variables only (block_numbers()).
  for (k in seq_along(out)) names(out[[k]]) <- paste0("block ", seq_along(out[[k]]))
  out
}

# The factor of the levels of some codes; the level that missing = "level"
# made of missing values is given back as NA.
level_factor <- function(lev, codes) factor(lev[codes], levels = lev[!is.na(lev)])

normalise_rows <- function(x) x / rowSums(x)

max.col_first <- function(p) {
  cl <- max.col(p, ties.method = "first")
  cl[!is.finite(rowSums(p))] <- NA_integer_
  cl
}

# Log of pi_k f_k(x) for every row of a code matrix (user column order; 0
# for a missing answer) and class, from the block parameters of `model`:
# computed by the native code, where the block density is written. With
# covariates of class membership, pi_ik is the prior of the row's design
# row in `design`; without `design`, the proportions (the mean priors: the
# mixture of the population the data come from).
log_joint <- function(model, codes, design = NULL) {
  storage.mode(codes) <- "integer"
  if (is.null(model$membership) || is.null(design))
    return(.Call(C_zelkora_log_joint, native_model(model), codes))
  model$proportions[] <- 1
  .Call(C_zelkora_log_joint, native_model(model), codes) + log_priors(model$membership$coefficients, design)
}

posterior_from_log <- function(lj) {
  top <- apply(lj, 1, max)
  p <- exp(lj - top)
  p <- p / rowSums(p)
  p[!is.finite(top), ] <- NA_real_
  p
}

# Probability of every level of every variable in every class: the
# independence part plus the dependency part's mass on that level (computed
# by the native code, beside the block density).
class_marginals <- function(model, levels) {
  native <- .Call(C_zelkora_class_marginals, native_model(model))
  lapply(seq_along(model$classes), function(k) {
    out <- vector("list", length(levels))
    blocks <- model$classes[[k]]
    for (b in seq_along(blocks)) {
      v <- blocks[[b]]$vars
      for (i in seq_along(v)) out[[v[i]]] <- stats::setNames(native[[k]][[b]][[i]], levels[[v[i]]])
    }
    names(out) <- names(levels)
    out
  })
}
