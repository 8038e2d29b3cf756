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
#' The function users call is [zelkora()]; it returns an object of class
#' `"zelkora"` with methods [print()][print.zelkora()],
#' [summary()][summary.zelkora()], [plot()][plot.zelkora()],
#' [predict()][predict.zelkora()], [logLik()][logLik.zelkora()] and
#' [simulate()][simulate.zelkora()].
#'
#' @md
#' @keywords internal
#' @useDynLib Zelkora, .registration = TRUE, .fixes = "C_"
#' @importFrom Rcpp evalCpp
#' @importFrom RcppParallel RcppParallelLibs
#' @importFrom stats logLik nobs predict simulate
"_PACKAGE"
