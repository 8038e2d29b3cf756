# Criteria of the classification and the tables a fit offers: response
# probabilities, coef(), fitted(), and the methods it deliberately lacks.

# Adds the ICL and the entropy R^2 of every run to the criteria, beside its
# BIC. They are computed on the distinct rows weighted by their counts.
add_classification_criteria <- function(criteria, results, prep, ord) {
  vals <- vapply(results, function(res) {
    if (is.null(res$probapost) || is.null(res$bic)) return(c(icl = NA_real_, entropy_r2 = NA_real_))
    par <- res$parameters
    K <- nrow(res$sigma)
    model <- list(proportions = as.double(par$proportions),
                  classes = lapply(seq_len(K), function(k) native_blocks(res$sigma[k, ], par, k, ord)))
    if (!is.null(res$beta)) model$membership <- list(coefficients = res$beta)
    profile <- native_rows(res$partition)
    # The fit saw the distinct rows with their counts (prep$profile_codes,
    # prep$profile_counts) when zelkora() compressed the data.
    codes <- if (is.null(prep$profile_codes)) prep$codes else prep$profile_codes
    post <- profile_posterior(res$probapost, profile, model, codes, prep$profile_design)
    if (!is.null(res$scaled_rows))
      post[native_rows(res$scaled_rows), ] <- posterior_from_log(res$log_probapost)
    w <- if (is.null(prep$profile_counts)) tabulate(profile, nrow(post)) else prep$profile_counts
    classification_criteria(post, w, as.double(res$bic))
  }, numeric(2))
  criteria$icl <- vals["icl", ]
  criteria$entropy_r2 <- vals["entropy_r2", ]
  after <- match("bic", names(criteria))
  rest <- setdiff(names(criteria), c("icl", "entropy_r2"))
  criteria[c(rest[seq_len(after)], "icl", "entropy_r2", rest[-seq_len(after)])]
}

#' Class-conditional response probabilities
#'
#' The probability of every level of every variable in every class: for a
#' variable alone in its block, its probability vector; for a variable of a
#' block of several variables, its marginal in that class, the independence
#' part (weight \eqn{1 - \rho}) plus the mass that the dependency part puts
#' on each level through the correspondence. This is the table latent class
#' software reports as the item-response probabilities.
#'
#' @param object an object of class `"zelkora"`.
#' @param nbcluster `NULL` for the selected model, or one of the numbers of
#'   classes fitted, for the best fit of that K.
#' @return A list with one element per variable, in the order of the columns
#'   of the data, named by variable: a K x m matrix whose rows are the
#'   classes and whose columns are the levels of the variable; every row sums
#'   to 1. The matrices print with four decimals.
#' @seealso [plot.zelkora()] (`which = "probabilities"`) draws them.
#' @examples
#' data(carcinoma)
#' fit <- zelkora(carcinoma, nbcluster = 2, nb_iter_stop = 5, seed = 1)
#' probs <- response_probabilities(fit)
#' probs$A
#' sapply(probs, rowSums)
#' @md
#' @export
response_probabilities <- function(object, nbcluster = NULL) {
  if (!inherits(object, "zelkora")) stop_arg("object must be a \"zelkora\" fit")
  f <- pick_fit(object, nbcluster)
  marg <- class_marginals(f$model, object$levels)
  classes <- names(f$proportions)
  out <- lapply(seq_along(object$variables), function(j) {
    m <- do.call(rbind, lapply(marg, `[[`, j))
    dimnames(m) <- list(classes, object$levels[[j]])
    as_probabilities(m)
  })
  names(out) <- object$variables
  out
}

#' Parameters, posterior probabilities and what a Zelkora fit does not have
#'
#' `coef()` lists every parameter of a fit in one long data frame;
#' `fitted()` returns the posterior class probabilities of the individuals.
#' A Zelkora fit has no residuals and no deviance: the data are categorical
#' and the model is a mixture with no saturated model it would be compared
#' with, so `residuals()` and `deviance()` stop with an error saying so
#' (of class `"zelkora_error_unsupported"`) rather than returning `NULL`.
#' [logLik.zelkora()] gives the log-likelihood (and so `AIC()` and `BIC()`),
#' [predict.zelkora()] classifies new data and [simulate.zelkora()] draws
#' data for checks of fit.
#'
#' @param object an object of class `"zelkora"`.
#' @param nbcluster `NULL` for the selected model, or one of the numbers of
#'   classes fitted, for the best fit of that K.
#' @param se whether `coef()` computes the standard errors (see
#'   [vcov.zelkora()], which says how and at what cost).
#' @param max_parameters the most free parameters whose standard errors
#'   `coef()` computes; above it they are NA, noted in `se_note`.
#' @param ... unused: an argument given here is an error naming it.
#' @return `coef()`: a data frame with columns `class`, `block` (the number
#'   of the block of several variables in its class, as [print()][print.zelkora()]
#'   and [summary()][summary.zelkora()] show it: 1, 2, ... in the order in
#'   which the blocks first appear along the variables; `NA` for a variable
#'   alone in its block and for the proportion), `variable`, `level`,
#'   `kind`, `value`, `identified`, `se` and `se_note`, with rows of these kinds:
#'   \describe{
#'     \item{`"proportion"`}{the proportion of the class (`block`,
#'       `variable`, `level` are `NA`);}
#'     \item{`"rho"`}{the weight of the dependency part of a block of
#'       several variables (`variable`, `level` are `NA`);}
#'     \item{`"alpha"`}{the probability of `level` of `variable` in the
#'       independence part of its block;}
#'     \item{`"tau"`}{the probability of `level` of the block's first
#'       variable in the dependency part;}
#'     \item{`"delta"`}{the correspondence: `level` of `variable` is paired
#'       with the `value`-th level of the block's first variable;}
#'     \item{`"membership"`}{in a fit with covariates of class membership
#'       only: the coefficient of the design column `term` in the log-odds
#'       of the class against class 1, with its standard error `se` from the
#'       observed information of all the free parameters (correspondences
#'       held fixed). Such a fit adds the columns `term` and `se`, `NA` in
#'       the other rows.}
#'   }
#'   `identified` is `FALSE` for the margins, rho and path weights of a block
#'   that the data cannot determine: a block of two variables whose second
#'   has two levels has one parameter more than its two-way table has free
#'   cells, so that many values of rho (and of the margins) give the same
#'   table and the same likelihood. The dependence of such a pair is real;
#'   its rho is not a finding (print() and summary() say "rho not
#'   identified"). The BIC counts such a block by the free cells of its
#'   table.
#'
#'   `se` is the standard error of `value` from the observed information
#'   ([vcov.zelkora()]); where there is none it is NA and `se_note` says
#'   why: `"on the boundary"` (an estimate within 1e-5 of 0 or 1), `"not
#'   identified"` (see `identified`), `"rho at 0: tau not determined"`,
#'   `"rho at 1: alpha not determined"`, `"fixed at 1 (one class)"`,
#'   `"information singular"`, `"discrete: held"` (delta) or not computed
#'   (`se = FALSE`, or more free parameters than `max_parameters`).
#'   A block of several variables whose `rho` is 0 is a block of
#'   independent variables: its probability is the product of the `alpha`
#'   of its variables, as if each were alone. Its `tau` and `delta` rows
#'   have no effect on the fit and are marked `identified = FALSE`; print()
#'   and summary() show such a block as "independent (rho 0)" and do not
#'   count it among the blocks of dependent variables.
#'
#'   `fitted()`: the n x K matrix of posterior class probabilities (rows sum
#'   to 1), with the row names of the data when it had any; it prints with
#'   four decimals (`print(x, digits = )` for others) and is otherwise a
#'   plain numeric matrix (`unclass()` drops the print method).
#'   With `type = "prior"`, the prior class probabilities.
#'   In a fit with covariates, the `"proportion"` rows of `coef()` are the mean priors.
#' @examples
#' data(carcinoma)
#' fit <- zelkora(carcinoma, nbcluster = 2, nb_iter_stop = 5, seed = 1)
#' cf <- coef(fit)
#' head(cf)
#' cf[cf$kind == "rho", ]
#' head(fitted(fit))
#' try(residuals(fit))
#' @md
#' @export
coef.zelkora <- function(object, nbcluster = NULL, se = TRUE, max_parameters = 1000, ...) {
  no_extra_arguments("coef", ...)
  if (!is.logical(se) || length(se) != 1L || is.na(se)) stop_arg("se must be TRUE or FALSE, not ", show_value(se))
  f <- pick_fit(object, nbcluster)
  rows <- list()
  ok <- TRUE
  # `at` is the block's place in the class (what the standard errors are
  # keyed by), `block` its number as the outputs show it.
  add <- function(class, at, block, variable, level, kind, value) {
    n <- length(value)
    rows[[length(rows) + 1L]] <<- data.frame(
      class = rep(as.integer(class), n), at = rep(as.integer(at), n), block = rep(as.integer(block), n),
      variable = rep(as.character(variable), length.out = n), level = as.character(level),
      kind = rep(kind, n), value = as.double(value), identified = rep(ok, n), stringsAsFactors = FALSE)
  }
  for (k in seq_along(f$blocks)) {
    ok <- TRUE
    add(k, NA, NA, NA, rep(NA, 1), "proportion", f$proportions[[k]])
    num <- block_numbers(f$blocks[[k]])
    for (b in seq_along(f$blocks[[k]])) {
      blk <- f$blocks[[k]][[b]]
      ok <- block_identified(blk)
      if (!is.null(blk$delta)) add(k, b, num[b], NA, rep(NA, 1), "rho", blk$rho)
      for (v in blk$variables) add(k, b, num[b], v, names(blk$alpha[[v]]), "alpha", blk$alpha[[v]])
      if (!is.null(blk$delta)) {
        # With rho 0 the dependency part has no weight: its tau and delta
        # could be anything.
        ok <- ok && !block_independent(blk)
        add(k, b, num[b], blk$variables[1], names(blk$tau), "tau", blk$tau)
        for (v in blk$variables[-1])
          add(k, b, num[b], v, as.character(blk$delta[[v]]), "delta", seq_len(nrow(blk$delta)))
      }
    }
  }
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  key <- function(x, at) paste(x$kind, x$class, at, x$variable, x$level, sep = "\r")
  if (se && is.null(f$model$membership)) {
    errs <- se_rows(parameter_errors(object, nbcluster, max_parameters, over = "none"))
    at <- match(key(out, out$at), key(errs, errs$block))
    out$se <- errs$se[at]
    out$se_note <- errs$se_note[at]
  } else {
    out$se <- NA_real_
    out$se_note <- if (se) "not computed with covariates" else "not computed (se = FALSE)"
  }
  out$se_note[out$kind == "delta"] <- "discrete: held"
  out$at <- NULL
  if (!is.null(f$model$membership)) out <- membership_rows(out, object, f, se)
  out
}

#' @rdname coef.zelkora
#' @param type for `fitted()`: `"posterior"` (the default), the posterior
#'   class probabilities, or `"prior"`, the prior class probabilities of
#'   every row (its covariates' priors in a fit with covariates, the
#'   proportions otherwise).
#' @export
fitted.zelkora <- function(object, nbcluster = NULL, type = c("posterior", "prior"), ...) {
  no_extra_arguments("fitted", ...)
  type <- match_choice(type, c("posterior", "prior"), "type")
  f <- pick_fit(object, nbcluster)
  as_probabilities(if (type == "prior") fitted_priors(object, f) else f$posterior)
}

#' @rdname coef.zelkora
#' @export
residuals.zelkora <- function(object, ...) {
  stop(errorCondition(paste(
    "a zelkora fit has no residuals: the data are categorical and the model is a mixture;",
    "fitted() gives the posterior class probabilities, predict() the classes,",
    "simulate() data drawn from the fit"),
    class = c("zelkora_error_unsupported", "zelkora_error"), call = NULL))
}

#' @rdname coef.zelkora
#' @export
deviance.zelkora <- function(object, ...) {
  stop(errorCondition(paste(
    "a zelkora fit has no deviance: there is no saturated model it is compared with;",
    "logLik() gives the log-likelihood, and AIC() and BIC() the criteria"),
    class = c("zelkora_error_unsupported", "zelkora_error"), call = NULL))
}

# Whether the data can determine a block's parameters, by counting: its
# margins, rho and the path weights beyond the first against the free
# cells of its table. A block of two variables whose second has two levels
# (the first has the most) has one parameter more than its table has free
# cells: many values of rho and of the margins give the same table, and
# the same likelihood. (The parameter count of the BIC counts such a block
# by its free cells.) Blocks of one variable are always identified.
block_identified <- function(blk) {
  if (is.null(blk$delta)) return(TRUE)
  m <- lengths(blk$alpha)
  sum(m - 1) + (m[1] - 1) + 1 <= prod(m) - 1
}

# The numbers under which print(), summary(), coef(), tidy() and the plots
# show the blocks of one class: its blocks of several variables numbered
# 1, 2, ... in the order in which they first appear along the variables
# (the order of `blocks`, see build_fit()); NA for a variable alone.
block_numbers <- function(blocks) {
  multi <- vapply(blocks, function(b) length(b$variables) > 1L, logical(1))
  out <- rep(NA_integer_, length(blocks))
  out[multi] <- seq_len(sum(multi))
  out
}

# Whether a block of several variables has no dependency part left: with
# rho = 0 its variables are independent given the class (the block's
# probability is the product of their alpha), and its tau and delta change
# nothing. EM gives exactly 0 to a block on whose paths no individual lies
# (a block of many variables, as a rule); below rho_zero counts as 0.
rho_zero <- 1e-10
block_independent <- function(blk) !is.null(blk$delta) && !is.na(blk$rho) && blk$rho < rho_zero

# Probability matrices (fitted(), response_probabilities()) print with fixed
# decimals: 0.0000 rather than 3.3e-247. Subsets that stay matrices keep the
# class; everything else sees a plain numeric matrix.
as_probabilities <- function(m) {
  class(m) <- c("zelkora_probabilities", "matrix", "array")
  m
}

#' @export
`[.zelkora_probabilities` <- function(x, ...) {
  out <- NextMethod()
  if (is.matrix(out)) as_probabilities(out) else out
}

#' @export
print.zelkora_probabilities <- function(x, digits = 4L, ...) {
  m <- unclass(x)
  shown <- matrix(formatC(m, format = "f", digits = digits), nrow(m), ncol(m), dimnames = dimnames(m))
  shown[is.na(m)] <- "NA"
  print(noquote(shown), right = TRUE, ...)
  invisible(x)
}
