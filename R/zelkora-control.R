#' Settings of the structure search and of the polishing
#'
#' Gathers the settings of [zelkora()] that a user may change, to pass them
#' as `zelkora(data, control = zelkora_control(...))`. The defaults are those
#' of [zelkora()]; section "Defaults" of [zelkora_search] tells how they
#' were measured.
#'
#' The first four settings are also arguments of [zelkora()], which keep
#' working as they did. A setting given both to [zelkora()] and in `control`
#' must have the same value there, else `zelkora()` stops with an error that
#' names it; a setting given in one place only is taken from there.
#'
#' @section Fixed by the model:
#' The estimation and the search are defined with the following values; they
#' are part of the model (changing one would change every result for a
#' given seed) and cannot be set (the core holds them, with the defaults of
#' the settings above, in one list):
#' \itemize{
#'   \item every new fit of a structure (a start from scratch, or from the
#'     fit of a neighbouring structure) runs 6 EM iterations; the first
#'     structure of a search gets one more round of 6;
#'   \item the correspondence of a block (which levels its dependency part
#'     pairs) is chosen pair of variables by pair of variables: when the
#'     earlier variable of a pair has at most 4 levels, every map between
#'     the two is scored by 2 EM iterations and one is drawn with probability
#'     proportional to its score; otherwise the map is drawn at random;
#'   \item a block whose first variable has more than 5 levels then has its
#'     correspondence improved by 5 proposals of exchanges, each scored by 50
#'     EM iterations of the block alone;
#'   \item a gain of more than 0.001 in BIC counts as an improvement (for the
#'     patience `nb_iter_stop` and for a move of the climb);
#'   \item in every iteration the current fit of the search gets
#'     \eqn{\lfloor 10 t / nb\_iter\_stop \rfloor + 1}{floor(10 t / nb_iter_stop) + 1}
#'     more EM iterations after t iterations without improvement;
#'   \item the climb lets a variable try the blocks of its 3 most associated
#'     variables in the class (Cramer's V) and a block of its own;
#'   \item the chain of a searched run of the adaptive search starts from the
#'     best of 5 fresh starts of its starting structure;
#'   \item every candidate of the climb has the correspondences of its class
#'     set from its posterior probabilities and, when one changed, then 6 more
#'     EM iterations;
#'   \item after the climb a searched run of the adaptive search makes at most
#'     10 rounds of moves of several variables at once (pairs of variables
#'     moved together, blocks merged, each block of two variables or more
#'     drawn anew 0 times), then at most 3 rounds of steps on the
#'     correspondences of every class, each round followed by the climb;
#'   \item with 3 classes or more, after the climb a searched run of the
#'     adaptive search tries up to 12 merges of two classes with a split of a
#'     third, each followed by 10 EM iterations, gives the 4 best 40 more,
#'     keeps the best if it gains more than 0.001 in BIC and climbs again, at
#'     most 3 times;
#'   \item the adaptive search settles a number of classes when two of its
#'     searched runs agree within 0.5 in BIC, and its informed start joins
#'     pairs of variables whose Cramer's V is at least 0.3 into blocks of at
#'     most 3 variables.
#' }
#'
#' @param nb_restart number of further runs per number of classes after the
#'   first one (the independence runs are `1 + nb_restart`, and so are the
#'   searched runs at most). `search = "restarts"` takes 5 unless it is given.
#' @param nb_iter_stop patience of the structure search: it stops after this
#'   many consecutive iterations without a gain in BIC; 0 fits the initial
#'   structure only. In the adaptive search it is the most a searched run
#'   gets (see `patience_work`). `search = "restarts"` takes 50 unless it is
#'   given.
#' @param polish_tol the polishing stops when one EM iteration raises the
#'   log-likelihood by less than this positive number.
#' @param polish_maxit the largest number of polishing iterations of a run.
#' @param refine the budget of the climb that follows every chain of the
#'   adaptive search: it may fit `refine` times as many candidate structures
#'   as the chain did (0: the climb tries nothing); a number from 0 to 1e6.
#'   Not used by `search = "restarts"`, which makes no climb.
#' @param local_moves the climb on local scores of the adaptive search,
#'   which judges each candidate by the gain of the blocks it changes in the
#'   expected complete-data log-likelihood under the current posteriors,
#'   minus the change of the penalty, each changed block fitted alone (a
#'   variable tries the blocks of its `local_partners` most associated
#'   variables and a block of its own; pairs of blocks try merging).
#'   `"after"` (the default) makes it after the climb and the moves that fit
#'   every candidate as a mixture, and with one class as `"instead"` does
#'   (a local score is then the change of the log-likelihood itself);
#'   `"instead"` in place of that climb and of the moves of several
#'   variables; `"none"` leaves it out (as the adaptive
#'   search of earlier versions did). `TRUE` and `FALSE`, which earlier
#'   versions took, mean `"instead"` and `"none"`.
#' @param local_partners the blocks a variable tries in the climb on local
#'   scores: those of its `local_partners` most associated variables in the
#'   class (Cramer's V weighted by the class's posteriors); 0 lets it try
#'   every block of its class, which costs more on wide data.
#' @param patience_work the patience of a searched run of K classes on n
#'   distinct rows of d variables is `nb_iter_stop`, or
#'   \eqn{\lfloor patience\_work / (K^2 d^2 n) \rfloor}{floor(patience_work / (K^2 d^2 n))}
#'   when that is smaller, at least 1: an iteration of the chain costs about
#'   \eqn{K^2 d^2 n}{K^2 d^2 n}, so small data sets get the whole patience
#'   and large ones a short chain, which the climb on local scores follows.
#'   0 gives every searched run `nb_iter_stop`.
#' @param polished_moves after the polishing of a searched run of the
#'   adaptive search, this many moves of highest local score (see
#'   `local_moves`), whatever its sign, are each made on a copy of the
#'   polished fit, once from the blocks they change and 3 times with those
#'   blocks drawn anew, and each such candidate is given 50 EM iterations;
#'   the best replaces the fit (and is polished) when its BIC is higher, and
#'   the moves are tried again from it, at most 5 times. This finds the
#'   moves that pay only once the classification has followed them. 0 leaves
#'   them out.
#' @param polished_work those moves are made on data of K classes, n
#'   distinct rows and d variables when \eqn{K d^2 n}{K d^2 n} is at most
#'   `polished_work` (scoring every move of every variable costs about
#'   that); 0 makes them at any size.
#'
#' @return A list of class `"zelkora_control"` with one element per
#'   setting; its attribute `"given"` names the settings given explicitly.
#' @seealso [zelkora()]
#' @examples
#' data(carcinoma)
#' ctl <- zelkora_control(nb_iter_stop = 5, polish_tol = 1e-4)
#' ctl
#' fit <- zelkora(carcinoma, nbcluster = 1:2, seed = 1, control = ctl)
#' # The same as giving the settings to zelkora() itself:
#' fit2 <- zelkora(carcinoma, nbcluster = 1:2, seed = 1, nb_iter_stop = 5, polish_tol = 1e-4)
#' identical(fit$bic, fit2$bic)
#' @md
#' @export
zelkora_control <- function(nb_restart = 3, nb_iter_stop = 10, polish_tol = 1e-6, polish_maxit = 1000,
                            refine = 0.5, local_moves = "after", local_partners = 3, patience_work = 4e6,
                            polished_moves = 6, polished_work = 2e5) {
  given <- names(match.call())[-1L]
  out <- list(nb_restart = check_count(nb_restart, "nb_restart"),
              nb_iter_stop = check_count(nb_iter_stop, "nb_iter_stop"),
              polish_tol = check_tol(polish_tol, "polish_tol"),
              polish_maxit = check_count(polish_maxit, "polish_maxit"),
              refine = check_refine(refine),
              local_moves = check_local_moves(local_moves),
              local_partners = check_count(local_partners, "local_partners"),
              patience_work = check_work(patience_work, "patience_work"),
              polished_moves = check_count(polished_moves, "polished_moves"),
              polished_work = check_work(polished_work, "polished_work"))
  structure(out, given = given, class = "zelkora_control")
}

#' @export
print.zelkora_control <- function(x, ...) {
  cat("Zelkora settings:\n")
  for (n in names(x)) cat("  ", n, " = ", format(x[[n]]), "\n", sep = "")
  invisible(x)
}

# The ways of the climb on local scores, in the order of the core's codes.
local_moves_ways <- c("none", "after", "instead")

check_local_moves <- function(x) {
  if (is.logical(x) && length(x) == 1L && !is.na(x)) return(if (x) "instead" else "none")
  if (!is.character(x) || length(x) != 1L || is.na(x) || !x %in% local_moves_ways)
    stop_arg("local_moves must be one of \"after\", \"instead\" or \"none\", not ", show_value(x))
  x
}

local_moves_code <- function(x) match(x, local_moves_ways) - 1L

check_work <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || !(x >= 0 && x < Inf))
    stop_arg(name, " must be one number from 0 up, not ", show_value(x))
  as.double(x)
}

check_refine <- function(x) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || !(x >= 0 && x <= 1e6))
    stop_arg("refine must be one number from 0 to 1e6, not ", show_value(x))
  as.double(x)
}

# The settings of a zelkora() call: `control` (NULL or from
# zelkora_control()) with the arguments that the call gave explicitly
# (`args`, named). A setting given in both places must agree.
merge_control <- function(control, args) {
  if (is.null(control)) control <- zelkora_control()
  if (!inherits(control, "zelkora_control"))
    stop_arg("control must be NULL or made by zelkora_control(), not ", show_value(control))
  for (n in names(args)) {
    if (n %in% attr(control, "given") && !identical(as.double(args[[n]]), as.double(control[[n]])))
      stop_arg(n, " is given both to zelkora() (", format(args[[n]]), ") and in control (",
               format(control[[n]]), "); give it once")
    control[[n]] <- args[[n]]
  }
  control
}
