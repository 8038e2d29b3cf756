# Tidy summaries of a fit, as broom users expect them: tidy() one row per
# parameter, glance() one row per fit, augment() the data with their class.

#' Tidy summaries of a Zelkora fit
#'
#' `tidy()` gives one row per parameter of a fit (the rows of
#' [coef()][coef.zelkora]), `glance()` one row of criteria, and `augment()`
#' the data that were fitted with the class and the posterior probabilities
#' of every row, in the forms of the broom package (these generics come from
#' the light generics package, which broom re-exports).
#'
#' @param x an object of class `"zelkora"`.
#' @param nbcluster `NULL` for the selected model, or one of the numbers of
#'   classes fitted, for the best fit of that K.
#' @param data for `augment()`: the data frame (or matrix) that was fitted,
#'   one row per row of the fit.
#' @param se for `tidy()`: whether to add the standard errors (`std.error`,
#'   the `se` column of [coef()][coef.zelkora], `NA` where there is none).
#' @param conf.int,conf.level for `tidy()`: whether to add the intervals
#'   `conf.low` and `conf.high` of level `conf.level`, made as
#'   [confint()][confint.zelkora] makes them, on the logit scale.
#' @param max_parameters for `tidy()`: as in [coef()][coef.zelkora], the most
#'   free parameters whose standard errors are computed.
#' @param ... unused: an argument given here is an error naming it.
#' @return `tidy()`: a data frame with columns `class`, `block`, `variable`,
#'   `level`, `term` (the kind of parameter: `"proportion"`, `"rho"`,
#'   `"alpha"`, `"tau"` or `"delta"`, as in [coef()][coef.zelkora]),
#'   `estimate` and, as asked, `std.error`, `conf.low` and `conf.high`.
#'
#'   `glance()`: a data frame of one row: `nbcluster`, `logLik`, `BIC` and
#'   `ICL` on the scale of [stats::BIC()] (`-2` times the fit's `bic` and
#'   `icl`: smaller is better), `entropy_r2`, `nobs`, `npar` and
#'   `criterion` (the one that selected the fit).
#'
#'   `augment()`: `data` with the columns `.class` (the class of largest
#'   posterior probability) and `.posterior_1`, ..., `.posterior_K`.
#' @examples
#' data(carcinoma)
#' fit <- zelkora(carcinoma, nbcluster = 1:2, nb_iter_stop = 5, seed = 1)
#' head(tidy(fit))
#' glance(fit)
#' head(augment(fit, data = carcinoma))
#' @name tidy.zelkora
#' @md
NULL

#' @importFrom generics tidy
#' @export
generics::tidy

#' @importFrom generics glance
#' @export
generics::glance

#' @importFrom generics augment
#' @export
generics::augment

#' @rdname tidy.zelkora
#' @method tidy zelkora
#' @export
tidy.zelkora <- function(x, nbcluster = NULL, se = TRUE, conf.int = FALSE, conf.level = 0.95,
                         max_parameters = 1000, ...) {
  no_extra_arguments("tidy", ...)
  if (!is.logical(conf.int) || length(conf.int) != 1L || is.na(conf.int))
    stop_arg("conf.int must be TRUE or FALSE, not ", show_value(conf.int))
  if (!is.numeric(conf.level) || length(conf.level) != 1L || is.na(conf.level) || conf.level <= 0 ||
      conf.level >= 1)
    stop_arg("conf.level must be a number inside (0, 1), not ", show_value(conf.level))
  cf <- coef(x, nbcluster = nbcluster, se = se || conf.int, max_parameters = max_parameters)
  out <- data.frame(class = cf$class, block = cf$block, variable = cf$variable, level = cf$level, term = cf$kind,
                    estimate = cf$value, stringsAsFactors = FALSE)
  # With covariates: the membership coefficients' terms as their variable.
  if (!is.null(cf$term)) out <- membership_tidy(out, cf)
  if (se || conf.int) out$std.error <- cf$se
  if (conf.int) {
    # Probabilities on the logit scale, the coefficients of membership on
    # their own.
    out$conf.low <- NA_real_
    out$conf.high <- NA_real_
    prob <- !is.na(cf$se) & cf$kind != "membership"
    ci <- logit_interval(cf$value[prob], cf$se[prob], conf.level)
    out$conf.low[prob] <- ci[, 1]
    out$conf.high[prob] <- ci[, 2]
    lin <- !is.na(cf$se) & cf$kind == "membership"
    z <- stats::qnorm(1 - (1 - conf.level) / 2)
    out$conf.low[lin] <- cf$value[lin] - z * cf$se[lin]
    out$conf.high[lin] <- cf$value[lin] + z * cf$se[lin]
  }
  out
}

#' @rdname tidy.zelkora
#' @method glance zelkora
#' @export
glance.zelkora <- function(x, nbcluster = NULL, ...) {
  no_extra_arguments("glance", ...)
  f <- pick_fit(x, nbcluster)
  num <- function(v) if (is.null(v)) NA_real_ else as.double(v)
  data.frame(nbcluster = as.integer(f$nbcluster), logLik = num(f$loglik), BIC = -2 * num(f$bic),
             ICL = -2 * num(f$icl), entropy_r2 = num(f$entropy_r2), nobs = x$n, npar = as.integer(f$nb_param),
             criterion = if (is.null(x$criterion)) "BIC" else x$criterion, stringsAsFactors = FALSE)
}

#' @rdname tidy.zelkora
#' @method augment zelkora
#' @export
augment.zelkora <- function(x, data = NULL, nbcluster = NULL, ...) {
  no_extra_arguments("augment", ...)
  if (is.null(data)) stop_arg("augment() needs data, the data frame that was fitted (augment(fit, data = df))")
  post <- fitted(x, nbcluster = nbcluster)
  if (NROW(data) != nrow(post))
    stop_arg("data has ", NROW(data), " rows but the fit has ", nrow(post), "; give the data that were fitted")
  out <- as.data.frame(data, stringsAsFactors = FALSE)
  out$.class <- as.integer(max.col(post, ties.method = "first"))
  out$.class[!stats::complete.cases(post)] <- NA_integer_
  for (k in seq_len(ncol(post))) out[[paste0(".posterior_", k)]] <- unname(post[, k])
  out
}
