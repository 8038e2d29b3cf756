# Methods of "zelkora" objects.

# The fit of K classes held by an object: the selected one by default.
pick_fit <- function(object, nbcluster = NULL) {
  if (is.null(nbcluster)) return(object)
  key <- as.character(nbcluster)
  if (length(key) != 1L || !(key %in% names(object$fits)))
    stop_arg("nbcluster must be one of the numbers of classes fitted: ",
             paste(names(object$fits), collapse = ", "))
  c(object$fits[[key]], object[c("variables", "levels", "n")])
}

structure_text <- function(sigma_row, variables) {
  groups <- split(variables, factor(sigma_row, levels = unique(sigma_row)))
  paste0("{", vapply(groups, paste, character(1), collapse = ", "), "}", collapse = " ")
}

#' Print a Zelkora fit
#'
#' Shows the selected number of classes, the criteria of the selected model,
#' the class proportions and the block structure of every class.
#'
#' @param x an object of class `"zelkora"`.
#' @param digits number of significant digits.
#' @param ... unused.
#' @return `x`, invisibly.
#' @examples
#' data(carcinoma)
#' fit <- zelkora(carcinoma, nbcluster = 2, nb_iter_stop = 5, seed = 1)
#' print(fit)
#' @md
#' @export
print.zelkora <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Zelkora block mixture:", x$nbcluster, if (x$nbcluster == 1) "class" else "classes",
      "selected among K =", paste(names(x$fits), collapse = ", "), "\n")
  cat("log-likelihood:", format(x$loglik, digits = digits + 3L),
      "  BIC:", format(x$bic, digits = digits + 3L),
      "  free parameters:", x$nb_param, "  individuals:", x$n, "\n\n")
  tab <- data.frame(proportion = round(x$proportions, digits),
                    blocks = apply(x$sigma, 1, structure_text, variables = x$variables),
                    stringsAsFactors = FALSE)
  print(tab, right = FALSE)
  invisible(x)
}

#' Summarise a Zelkora fit
#'
#' Gathers the criteria of every run, the class proportions and the blocks
#' of every class with their dependency weights, and sets the best model
#' found by the structure search beside the best latent class model (every
#' variable alone in its block).
#'
#' @param object an object of class `"zelkora"`.
#' @param x an object of class `"summary.zelkora"`.
#' @param digits number of significant digits.
#' @param ... unused.
#' @return `summary()` returns an object of class `"summary.zelkora"`, a list
#'   with `criteria` (the best run of every K and kind of run), `runs` (all
#'   runs), `proportions`, `blocks` (a data frame with one row per block of
#'   every class: its class, label, variables, number of variables and
#'   `rho`), `comparison` (a data frame of the best searched and the best
#'   independence model: K, log-likelihood, BIC, number of parameters) and
#'   the selected `nbcluster`, `loglik`, `bic`, `nb_param`, `n`.
#'   `print()` returns its argument invisibly.
#' @examples
#' data(carcinoma)
#' fit <- zelkora(carcinoma, nbcluster = 1:2, nb_iter_stop = 5, seed = 1)
#' s <- summary(fit)
#' s
#' s$comparison
#' @md
#' @export
summary.zelkora <- function(object, ...) {
  crit <- object$criteria
  best_of <- function(rows) {
    if (!any(rows)) return(NULL)
    i <- which(rows)[which.max(score(crit$bic[rows]))]
    crit[i, , drop = FALSE]
  }
  per_kind <- do.call(rbind, lapply(split(seq_len(nrow(crit)), list(crit$structure, crit$nbcluster)),
                                    function(i) if (length(i)) best_of(seq_len(nrow(crit)) %in% i)))
  per_kind <- per_kind[order(per_kind$nbcluster, per_kind$structure != "searched"), , drop = FALSE]
  rownames(per_kind) <- NULL

  kinds <- c("searched", "independence")
  comp <- lapply(kinds, function(s) best_of(crit$structure == s))
  comparison <- data.frame(
    row.names = c("nbcluster", "loglik", "bic", "nb_param"),
    searched = if (is.null(comp[[1]])) NA_real_ else unlist(comp[[1]][c("nbcluster", "loglik", "bic", "nb_param")]),
    independence = if (is.null(comp[[2]])) NA_real_ else unlist(comp[[2]][c("nbcluster", "loglik", "bic", "nb_param")]))

  rows <- list()
  for (k in seq_along(object$blocks)) {
    for (b in seq_along(object$blocks[[k]])) {
      blk <- object$blocks[[k]][[b]]
      rows[[length(rows) + 1L]] <- data.frame(
        class = k, block = b, variables = paste(blk$variables, collapse = ", "),
        size = length(blk$variables), rho = blk$rho, stringsAsFactors = FALSE)
    }
  }
  out <- list(nbcluster = object$nbcluster, loglik = object$loglik, bic = object$bic,
              nb_param = object$nb_param, n = object$n, proportions = object$proportions,
              sigma = object$sigma, blocks = do.call(rbind, rows),
              criteria = per_kind[, c("nbcluster", "structure", "loglik", "bic", "nb_param",
                                      "iterations", "converged", "n_at_best", "selected")],
              runs = crit, comparison = comparison, call = object$call)
  class(out) <- "summary.zelkora"
  out
}

#' @rdname summary.zelkora
#' @export
print.summary.zelkora <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  print(x$call)
  cat("\nBest run of every K and kind (", nrow(x$runs), " runs in all):\n", sep = "")
  crit <- x$criteria
  crit$selected <- ifelse(crit$selected, "*", "")
  names(crit)[names(crit) == "selected"] <- ""
  print(crit, digits = digits + 3L, row.names = FALSE)

  cat("\nBlock model found by the search beside the latent class model (best of each):\n")
  cmp <- x$comparison
  show_col <- function(v) c(format(as.integer(v[1])), format(v[2:3], digits = digits + 3L, nsmall = 2),
                            format(as.integer(v[4])))
  shown <- data.frame(lapply(cmp, show_col), row.names = rownames(cmp), check.names = FALSE)
  print(shown, right = TRUE)
  cat("BIC difference (searched - independence):",
      format(cmp["bic", "searched"] - cmp["bic", "independence"], digits = digits), "\n")

  cat("\nSelected model: ", x$nbcluster, if (x$nbcluster == 1) " class" else " classes",
      ", log-likelihood ", format(x$loglik, digits = digits + 3L),
      ", BIC ", format(x$bic, digits = digits + 3L), ", ", x$nb_param, " free parameters\n", sep = "")
  cat("\nClass proportions:\n")
  print(round(x$proportions, digits))
  cat("\nBlocks (rho: weight of the dependency part):\n")
  blocks <- x$blocks
  blocks$rho <- round(blocks$rho, digits)
  print(blocks, row.names = FALSE, right = FALSE)
  invisible(x)
}

#' Log-likelihood of a Zelkora fit
#'
#' Returns the log-likelihood of the selected model with its number of free
#' parameters (`df`) and of individuals (`nobs`), so that [stats::AIC()] and
#' [stats::BIC()] apply. Note that Zelkora's BIC follows the
#' larger-is-better convention: `BIC(fit)` equals `-2 * fit$bic`.
#'
#' @param object an object of class `"zelkora"`.
#' @param nbcluster `NULL` for the selected model, or one of the numbers of
#'   classes fitted, for the best fit of that K.
#' @param ... unused.
#' @return An object of class `"logLik"`; `nobs()` returns the number of
#'   individuals.
#' @examples
#' data(carcinoma)
#' fit <- zelkora(carcinoma, nbcluster = 1:2, nb_iter_stop = 5, seed = 1)
#' logLik(fit)
#' AIC(fit)
#' BIC(fit)
#' -2 * fit$bic
#' @md
#' @export
logLik.zelkora <- function(object, nbcluster = NULL, ...) {
  f <- pick_fit(object, nbcluster)
  structure(f$loglik, df = f$nb_param, nobs = object$n, class = "logLik")
}

#' @rdname logLik.zelkora
#' @export
nobs.zelkora <- function(object, ...) object$n

#' Classify new individuals
#'
#' Computes the class membership probabilities of new individuals under a
#' fitted model. Columns of `newdata` are matched with the fitted variables
#' by name (other columns are ignored) and values with the fitted levels by
#' label, whatever the order of the levels of a factor.
#'
#' @param object an object of class `"zelkora"`.
#' @param newdata a data frame (or a matrix with column names) holding the
#'   fitted variables. When missing, the fitted data are classified.
#' @param type `"class"` for the class of largest posterior probability,
#'   `"posterior"` for the matrix of posterior probabilities.
#' @param nbcluster `NULL` for the selected model, or one of the numbers of
#'   classes fitted, for the best fit of that K.
#' @param ... unused.
#' @return An integer vector of classes, or an n x K matrix of probabilities
#'   whose rows sum to 1. An individual with probability zero under every
#'   class (a combination that the fit deems impossible) gets `NA`, with a
#'   warning.
#' @examples
#' data(carcinoma)
#' fit <- zelkora(carcinoma, nbcluster = 2, nb_iter_stop = 5, seed = 1)
#' head(predict(fit, carcinoma, type = "posterior"))
#' table(predict(fit, carcinoma), fit$classification)
#' @md
#' @export
predict.zelkora <- function(object, newdata, type = c("class", "posterior"), nbcluster = NULL, ...) {
  type <- match.arg(type)
  f <- pick_fit(object, nbcluster)
  if (missing(newdata) || is.null(newdata)) {
    post <- f$posterior
  } else {
    post <- posterior_from_log(log_joint(f$model, codes_for(object, newdata)))
    colnames(post) <- names(f$proportions)
    lost <- !is.finite(rowSums(post))
    if (any(lost))
      warning(sum(lost), if (sum(lost) > 1L) " rows of newdata have" else " row of newdata has",
              " probability zero under every class; posterior and class set to NA", call. = FALSE)
  }
  if (type == "posterior") post else max.col_first(post)
}

#' Draw data from a fitted Zelkora model
#'
#' Draws individuals from the mixture of the selected model: a class from
#' the proportions, then every block of that class, either from its
#' dependency part (with probability `rho`: the first variable from `tau`,
#' the others from the correspondence `delta`) or from its independence
#' part (each variable from its own `alpha`).
#'
#' @param object an object of class `"zelkora"`.
#' @param nsim the number of individuals to draw (by default as many as were
#'   fitted).
#' @param seed `NULL`, or a number to seed R's generator with (the state of
#'   the generator is restored afterwards), as in [stats::simulate()].
#' @param nbcluster `NULL` for the selected model, or one of the numbers of
#'   classes fitted.
#' @param ... unused.
#' @return A data frame of factors with the fitted variables and levels, one
#'   row per individual (a level made of missing values by
#'   `missing = "level"` is drawn as `NA`); attribute `"class"` is not touched, attribute
#'   `"cluster"` holds the class each row was drawn from and attribute
#'   `"seed"` the generator state, as for [stats::simulate()].
#' @examples
#' data(carcinoma)
#' fit <- zelkora(carcinoma, nbcluster = 2, nb_iter_stop = 5, seed = 1)
#' sim <- simulate(fit, nsim = 500, seed = 42)
#' head(sim)
#' table(attr(sim, "cluster")) / 500
#' fit$proportions
#' @md
#' @export
simulate.zelkora <- function(object, nsim = object$n, seed = NULL, nbcluster = NULL, ...) {
  nsim <- check_count(nsim, "nsim", min = 1)
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    rng_state <- get(".Random.seed", envir = globalenv())
  } else {
    old <- get(".Random.seed", envir = globalenv())
    set.seed(seed)
    rng_state <- structure(seed, kind = as.list(RNGkind()))
    on.exit(assign(".Random.seed", old, envir = globalenv()))
  }
  f <- pick_fit(object, nbcluster)
  model <- f$model
  K <- length(model$proportions)
  cl <- sample.int(K, nsim, replace = TRUE, prob = model$proportions)
  codes <- matrix(0L, nsim, length(object$variables))
  for (k in seq_len(K)) {
    rows <- which(cl == k)
    if (!length(rows)) next
    for (blk in model$classes[[k]]) codes[rows, blk$vars] <- draw_block(blk, length(rows))
  }
  out <- lapply(seq_along(object$variables), function(j) {
    level_factor(object$levels[[j]], codes[, j])
  })
  names(out) <- object$variables
  out <- as.data.frame(out, optional = TRUE, stringsAsFactors = FALSE)
  names(out) <- object$variables
  attr(out, "cluster") <- cl
  attr(out, "seed") <- rng_state
  out
}

# m individuals drawn from one block: a matrix m x q of codes.
draw_block <- function(blk, m) {
  q <- length(blk$vars)
  x <- vapply(seq_len(q), function(j) {
    sample.int(length(blk$alpha[[j]]), m, replace = TRUE, prob = blk$alpha[[j]])
  }, integer(m))
  x <- matrix(x, m, q)
  if (!is.null(blk$delta) && blk$rho > 0) {
    dep <- stats::runif(m) < blk$rho
    if (any(dep)) {
      h <- sample.int(length(blk$tau), sum(dep), replace = TRUE, prob = blk$tau)
      x[dep, ] <- t(blk$delta[, h, drop = FALSE])
    }
  }
  x
}
