#' Zelkora: clustering categorical data with blocks of dependent variables
#'
#' Zelkora fits finite mixtures to categorical data in which, inside each
#' class, the variables are grouped into blocks. Variables of different
#' blocks are independent given the class; the variables of one block mix an
#' independence part (weight \eqn{1 - \rho}) with a dependency part (weight
#' \eqn{\rho}) in which the first variable follows \eqn{\tau} and every other
#' variable takes the modality that a correspondence \eqn{\delta} pairs with
#' it. The block structure of every class is searched by a Markov chain Monte
#' Carlo algorithm and the model is chosen by BIC. With every variable alone
#' in its block the model is the latent class model.
#'
#' The function users call is [zelkora()] (with the topics [zelkora_search],
#' [zelkora_missing], [zelkora_weights] and [zelkora_wide]); it returns an object of class
#' `"zelkora"` with methods [print()][print.zelkora()],
#' [summary()][summary.zelkora()], [plot()][plot.zelkora()],
#' [predict()][predict.zelkora()], [logLik()][logLik.zelkora()],
#' [simulate()][simulate.zelkora()], [coef()][coef.zelkora()] and
#' [fitted()][coef.zelkora()]; [response_probabilities()] gives the
#' class-conditional probabilities of every level of every variable.
#'
#' Conditions signalled by the package carry classes of their own beside
#' the base ones: `"zelkora_error_argument"` (an argument or the data cannot
#' be used), `"zelkora_error_unsupported"` (a method a fit does not have),
#' `"zelkora_error_memory"` (a problem whose estimated memory exceeds the
#' limit, see [zelkora_wide]),
#' `"zelkora_warning_levels"` (a column with suspiciously many levels),
#' `"zelkora_warning_constant"` (a column with a single value),
#' `"zelkora_warning_size"` (a selected model with more free parameters than
#' individuals, or with nearly empty classes), `"zelkora_warning_unseen"`
#' (levels of new data that [predict()][predict.zelkora()] read as missing
#' answers), `"zelkora_message_levels"`
#' (unused levels dropped) and `"zelkora_message_range"` (the selected K is
#' the largest tried), all under
#' `"zelkora_error"`, `"zelkora_warning"` or `"zelkora_message"`.
#'
#' @md
#' @keywords internal
#' @useDynLib Zelkora, .registration = TRUE, .fixes = "C_"
#' @importFrom Rcpp evalCpp
#' @importFrom RcppParallel RcppParallelLibs
#' @importFrom stats logLik nobs predict simulate coef fitted residuals deviance vcov confint
"_PACKAGE"
