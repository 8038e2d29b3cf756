#' Cluster categorical data with blocks of dependent variables
#'
#' Fits, for every number of classes in `nbcluster`, a mixture whose classes
#' group the variables into blocks of conditionally dependent variables,
#' searches the block structure of every class, and selects the model with
#' the largest BIC.
#'
#' @details
#' For every K, `zelkora()` makes independence runs (the latent class
#' model, every variable alone in its block) and searched runs (a search of
#' the block structure of every class); every run ends with EM continued to
#' convergence on its structure, the *polishing*. The best run of every K
#' is the one of largest BIC, and `criterion` chooses among the K. The
#' topics below tell the rest:
#' \itemize{
#'   \item [zelkora_search]: the runs, the structure search and the moves
#'     after it, how a K is settled and the selected model chosen, and the
#'     measurements behind the defaults;
#'   \item [zelkora_missing]: missing answers, fitted by the likelihood of
#'     the answers given (`missing = "marginal"`), or as a level;
#'   \item [zelkora_weights]: response patterns with their counts, frequency
#'     weights and contingency tables;
#'   \item [zelkora_wide]: many variables (densities below the range of
#'     doubles) and the memory check made before the runs;
#'   \item [zelkora_covariates]: covariates of class membership (a formula,
#'     or `covariates`), the latent class regression with blocks.
#' }
#'
#' @section Reproducibility and parallel runs:
#' The seed of every run is drawn from R's random number generator before
#' any run starts, and the native code draws nothing from R. Hence
#' `set.seed()` before the call (or the argument `seed`) reproduces the
#' whole result. The runs, and inside each run the candidate structures of
#' every search iteration, are fitted on `threads` threads; every run and
#' every candidate draws from a generator of its own, started where a
#' one-thread search would have it, so the result is the same, to the last
#' bit, on any number of threads. Under a [future::plan()] that reaches
#' other machines (a cluster, batchtools) and when the package future
#' is installed, the runs go instead one future each, the longest first,
#' to the workers, each using `threads` threads (by default the cores of
#' this machine shared among the workers); plans whose workers all run on
#' this machine (multisession, multicore) are served by the threads of this
#' process, with the same result. `options(Zelkora.future = FALSE)` keeps
#' every plan aside. An interrupt (Ctrl-C) or a time limit
#' ([setTimeLimit()]) stops every thread and reaches R as an interrupt (or
#' the time limit's error); under a plan of workers, the runs the workers
#' are making stop too (within a fraction of a second on the workers of this
#' machine and on those that share its temporary directory; workers that
#' cannot see that directory end their runs first, waited for at most 30
#' seconds), and the plan's workers are then started anew, as setting the
#' plan again does, so that the next call finds them free.
#'
#' @section Progress and trace:
#' `zelkora()` signals its progress through the package progressr, as the
#' runs end: one progressor over the work planned, a searched run counting
#' for many independence runs (its share grows with the number of
#' variables and K), so that the progress and the time left that a handler
#' shows follow the time the analysis takes. The user chooses how it is
#' shown, as progressr has it: `progressr::handlers("txtprogressbar")` (or
#' any other handler) with [progressr::with_progress()] around the call, or
#' `progressr::handlers(global = TRUE)` (in a script, progressr reports
#' only with `options(progressr.enable = TRUE)`). Where no handler is set
#' and the call is not inside `with_progress()`, in an interactive session,
#' `zelkora()` shows one line of its own on the
#' console once the analysis has lasted two seconds: the runs made of the
#' runs planned, the K of the last run finished, the best BIC so far and an
#' estimate of the time left; the line is erased at the end. The adaptive
#' search does not make every run it plans (a K whose searched runs agree
#' makes no more): the runs it drops are counted as done when it drops them,
#' so the progress ends at 100% with the analysis. Every run is counted as
#' soon as it finishes, on this machine's threads as on the workers of a
#' plan that reaches other machines (the signals travel through progressr);
#' progress never changes how the runs are spread, nor the result.
#'
#' `progress = TRUE` (or `options(Zelkora.progress = TRUE)`) shows the
#' line of `zelkora()` in scripts too, where no handler is set;
#' `progress = FALSE` (or `options(Zelkora.progress = FALSE)`) signals
#' nothing. `options(Zelkora.progress_after = s)` changes the two seconds.
#'
#' `verbose = TRUE` prints, through [message()] (so that
#' [suppressMessages()] silences it), one message per run as it ends: its K,
#' whether it was searched or an independence run, the start of a searched
#' run, and the BIC after its chain (`fit` for an independence run) and
#' after every later stage that changed its fit, as the run made them: the
#' climb when it moved a variable (after the chain and after each of the
#' moves that follow), each move of several variables (`several
#' variables`), each round of steps on the correspondences
#' (`correspondences`), each merge and split of classes, and the
#' polishing.
#'
#' @section Data given as numbers, identifiers, unused levels:
#' Every column is one categorical variable. A column given as numbers is
#' made categorical with one level per distinct value, labelled by the
#' number written in full (`1e5` and `100000L` both give `"100000"`), so
#' that [predict.zelkora()] matches numbers whatever their storage type.
#' `zelkora()` warns (class `"zelkora_warning_levels"`) about a numeric
#' column with more than 20 distinct values, which is more likely a
#' measurement to cut into classes, and about any column with as many
#' distinct values as rows (at least 10), which looks like an identifier
#' and makes the fit slow. Levels of a factor that no individual takes are
#' dropped, as [stats::model.frame()] does, with a message naming them
#' (class `"zelkora_message_levels"`): each would count as parameters of
#' every class and could change the selected K. `drop_unused_levels = FALSE`
#' keeps them.
#' @param data a data frame whose columns are factors, characters, logicals
#'   or whole numbers (each one categorical variable), a matrix of codes, or
#'   a contingency table (`table`, `xtabs`) of counts.
#'   Factors keep the order of their levels; characters, logicals and
#'   numbers are turned into factors of their sorted distinct values.
#' @param nbcluster the numbers of classes to fit: positive whole numbers.
#' @param nb_restart number of further runs per K after the first one: the
#'   independence runs are `1 + nb_restart`, and so are the searched runs at
#'   most (exactly, with `search = "restarts"`, whose default is 5).
#' @param nb_iter_stop patience of the structure search: it stops after this
#'   many consecutive iterations without a gain in BIC; 0 fits the initial
#'   structure only. The adaptive search gives large data sets less (see
#'   `patience_work` in [zelkora_control()]); `search = "restarts"` takes 50
#'   by default.
#' @param sigma_init initial block labels, one per variable (numbers,
#'   characters or a factor; variables sharing a label start in one block),
#'   in the order of the columns of `data` or named by variable. The default,
#'   `NULL`, puts every variable alone in its block.
#' @param missing how missing values (`NA`) in `data` are treated:
#'   `"marginal"` (the default) fits the likelihood of the observed answers,
#'   missing at random (see [zelkora_missing]); `"level"` makes a missing
#'   value a level of its own in every column that has some (which assumes
#'   that not answering says something about the individual); `"fail"`
#'   stops with an error naming the columns that hold some.
#' @param seed `NULL` (the default), to draw the run seeds from the current
#'   state of R's generator, or one whole number that fixes them; the state of
#'   R's generator is then left unchanged.
#' @param polish `TRUE` (the default) to continue EM on the best structure of
#'   every run until convergence; `FALSE` returns the fits of the search as
#'   they are.
#' @param polish_tol the polishing stops when one EM iteration raises the
#'   log-likelihood by less than this.
#' @param polish_maxit the largest number of polishing iterations of a run.
#' @param threads the number of threads: `NULL` (the default) takes
#'   `getOption("Zelkora.threads")`, else every core of the machine (2 under
#'   `R CMD check`). It changes the time, never the result. When the runs
#'   under way at once would not fit in the memory limit (see
#'   [zelkora_wide]), fewer run at once.
#' @param drop_unused_levels `TRUE` (the default) to drop the levels of a
#'   factor that no individual takes, with a message; `FALSE` keeps them.
#' @param progress `NULL` (the default, `getOption("Zelkora.progress")`):
#'   progress is signalled through progressr for the handlers the user set,
#'   and where none is set an interactive session shows the line of
#'   `zelkora()`; `TRUE` shows that line in scripts too (where no handler
#'   is set); `FALSE` signals nothing. See the section Progress and trace.
#' @param verbose `TRUE` to print a trace of every run as it ends (its K,
#'   its start and the BIC after each stage of its search) through
#'   [message()]; `FALSE` (the default) for none.
#' @param search `"adaptive"` (the default): searched runs from `sigma_init`,
#'   from an informed start and from the best structure so far, each with a
#'   climb after its chain, until two agree (see [zelkora_search]);
#'   `"restarts"`: `1 + nb_restart` chains from `sigma_init`, without climb.
#' @param weights `NULL` (the default: every row is one individual) or
#'   frequency weights: one non-negative whole number per row of `data`, the
#'   number of individuals having that row. Not used with a table as `data`,
#'   which holds its own counts. See [zelkora_weights].
#' @param control `NULL` (the default) or the settings made by
#'   [zelkora_control()]: `nb_restart`, `nb_iter_stop`, `polish_tol`,
#'   `polish_maxit` and the budget `refine` of the climb. A setting given
#'   both here and as an argument of `zelkora()` must have the same value in
#'   both (an error says which does not); one given in one place only is
#'   taken from there.
#' @param criterion `"BIC"` (the default) or `"ICL"`: the criterion that
#'   selects the number of classes among the best fits of every K (the best
#'   fit of a K is always its run of largest BIC, what the search climbs).
#'   `criteria` holds both for every run.
#' @param covariates `NULL` (the default) or a formula of the covariates of
#'   class membership, such as `~ x1 + x2`, whose variables are columns of
#'   the data frame `data` (every other column is an item); a two-sided
#'   formula `cbind(A, B, C) ~ x1 + x2` names the items on its left. The
#'   formula may also come first, as in poLCA:
#'   `zelkora(cbind(A, B, C) ~ x1 + x2, data = df)`. See "Covariates of
#'   class membership".
#' @param ... not used: an argument of another clustering package given
#'   here (`nclass`, `G`, `gvals`, `nrep`, `maxiter`, `nbcores`,
#'   `probs.start`, ...) gets an error naming the argument of `zelkora()`
#'   that does its job.
#'
#' @return An object of class `"zelkora"`, a list with the selected model:
#' \describe{
#'   \item{`nbcluster`}{the number of classes K of the selected model.}
#'   \item{`loglik`, `bic`, `nb_param`}{its log-likelihood, its BIC
#'     (log-likelihood minus half the number of free parameters times the
#'     log of the number of individuals: larger is better) and its number of
#'     free parameters: K - 1 proportions and, in every class, m - 1 for a
#'     block of one variable of m levels, and for a block of several
#'     variables the \eqn{\sum_j (m_j - 1)}{sum_j (m_j - 1)} of its margins,
#'     \eqn{m_1 - 1} for tau and 1 for rho; a block of two variables whose
#'     second has two levels, whose rho the data do not determine, counts the
#'     free cells of its table, \eqn{2 m_1 - 1}, one less (the rank of its
#'     information, which is what the data determine).
#'     poLCA's `bic` of the same fit has the opposite sign
#'     and twice the size; [stats::BIC()] of a Zelkora fit, `-2 * bic`, is
#'     on poLCA's scale.}
#'   \item{`icl`, `entropy_r2`}{the integrated completed likelihood
#'     criterion on the scale of `bic`, \eqn{ICL = BIC + \sum_i \log
#'     t_{i\hat{c}(i)}}{ICL = BIC + sum_i log t[i, c(i)]}, with \eqn{t_{ik}}{t[i, k]}
#'     the posterior probabilities and \eqn{\hat{c}(i)}{c(i)} the class
#'     of individual i (larger is better; it penalises classes that overlap),
#'     and the entropy \eqn{R^2 = 1 - E / (n \log K)}{R2 = 1 - E / (n log K)}
#'     with \eqn{E = -\sum_i \sum_k t_{ik} \log t_{ik}}{E = -sum_i sum_k
#'     t[i, k] log t[i, k]}: 1 when every individual is classified with
#'     certainty, 0 when the posterior is uniform; `NA` for one class.}
#'   \item{`sigma`}{a K x d integer matrix of block labels, columns named by
#'     variable: variables with the same label in a row form one block of
#'     that class. Labels are numbered 1, 2, ... in the order in which the
#'     blocks of the class first appear along the columns.}
#'   \item{`proportions`}{the class proportions. Classes are in decreasing
#'     order of proportion (ties broken by their rows of `sigma`), so that
#'     repeated analyses label the same classes alike.}
#'   \item{`blocks`}{a list with one element per class, itself a list with
#'     one element per block, named `"block 1"`, `"block 2"`, ... after the
#'     labels of `sigma` (print(), summary(), coef() and the plots number
#'     the blocks of several variables only: 1, 2, ... in the same order,
#'     skipping the variables alone). A
#'     block is a list of `variables` (names, the block's first variable
#'     first: the one with most levels), `rho` (weight of the dependency
#'     part, 0 for a block of one variable), `alpha` (a list of named
#'     probability vectors, one per variable: the independence part), `tau`
#'     (probabilities of the first variable's levels in the dependency part,
#'     named by level; `NULL` for a block of one variable) and `delta` (a
#'     data frame of factors, one row per level of the first variable and
#'     one column per variable: the levels that the dependency part pairs;
#'     `NULL` for a block of one variable).}
#'   \item{`posterior`}{an n x K matrix of class membership probabilities of
#'     the individuals (rows sum to 1), with the row names of `data` when
#'     it has any besides the automatic 1, 2, ...; also `fitted(fit)`.}
#'   \item{`classification`}{the class of largest posterior probability of
#'     each individual.}
#'   \item{`criteria`}{a data frame with one row per run: `nbcluster`,
#'     `run`, `structure` (`"searched"` or `"independence"`), `start` (with
#'     the adaptive search: `"sigma_init"`, `"informed"`, `"best so far"` or
#'     `"alone"` for an independence run), `seed`,
#'     `loglik`, `bic`, `icl`, `entropy_r2`, `nb_param`, `search_loglik` and `search_bic` (before
#'     polishing), `iterations` and `converged` (of the polishing; `NA` when
#'     `polish = FALSE`), `rise_left` (for a polishing stopped at
#'     `polish_maxit`, the rise of the log-likelihood that more iterations
#'     would still bring, estimated from the shrinking of its last gains;
#'     0 when it converged, `Inf` when the gains did not shrink),
#'     `polish_cut` (whether that rise is material: more than 0.01, which
#'     would move the BIC as printed; the selected fit then gets a warning
#'     that advises a larger `polish_maxit`), `at_best` (whether the run reached the best BIC of
#'     its K), `n_at_best` (how many runs of its K did), `best` (the run kept
#'     for its K) and `selected` (the run returned).}
#'   \item{`fits`}{the best fit of every K, a list named by K whose elements
#'     hold the fields above from `nbcluster` to `classification`.}
#'   \item{`variables`, `levels`, `n`}{the names of the variables, their
#'     levels and the number of individuals (the sum of the weights), used by
#'     [predict.zelkora()] and [simulate.zelkora()].}
#'   \item{`missing`, `missing_rates`}{the `missing` argument, and the
#'     share of individuals with a missing answer on each variable (0 for
#'     every variable unless `missing = "marginal"`), which
#'     [simulate.zelkora()] uses.}
#'   \item{`weights`}{the frequency weights, for a fit on weighted rows or
#'     on a table only.}
#'   \item{`patterns`}{the distinct rows of the data (`codes`, in the
#'     columns of `variables`, 1 ... m for the levels and 0 for a missing
#'     answer), the number of individuals of each (`counts`), which
#'     [goodness_of_fit()] compares with the fit, and the distinct row of
#'     every row of the data (`row`, `NA` for a row of weight 0).}
#'   \item{`covariates`}{for a fit with covariates of class membership only:
#'     their `formula`, `terms`, `xlevels` and `contrasts` (what
#'     [predict.zelkora()] needs to make the design of new rows), the
#'     design's `columns`, the design matrix of the rows of the data
#'     (`design`), and the distinct rows of (answers, covariates) the fit
#'     was made on (`codes`, `counts` and their design rows `profiles`). The
#'     coefficients are in `model$membership$coefficients` (columns of the
#'     design x classes, class 1 all 0) and in [coef.zelkora()].}
#'   \item{`call`}{the matched call.}
#' }
#' Each fit also holds an element `model` with the parameters in the form
#' that the methods compute with.
#'
#' @seealso [zelkora_search], [zelkora_missing], [zelkora_weights],
#'   [zelkora_wide] and [zelkora_covariates] for what the sections above
#'   leave out;
#'   [goodness_of_fit()] and [bivariate_residuals()] to check a fit
#'   against the data (large bivariate residuals of the latent class fit
#'   that the block fit brings down are the case for the blocks),
#'   [summary.zelkora()], [plot.zelkora()], [predict.zelkora()],
#'   [logLik.zelkora()], [simulate.zelkora()], [coef.zelkora()],
#'   [response_probabilities()].
#' @examples
#' data(carcinoma)
#' fit <- zelkora(carcinoma, nbcluster = 1:3, nb_iter_stop = 5, seed = 1)
#' fit
#' summary(fit)
#' fit$criteria[, c("nbcluster", "structure", "bic", "selected")]
#' table(fit$classification)
#'
#' # On one thread or two, the same result:
#' fit1 <- zelkora(carcinoma, nbcluster = 1:3, nb_iter_stop = 5, seed = 1, threads = 1)
#' fit2 <- zelkora(carcinoma, nbcluster = 1:3, nb_iter_stop = 5, seed = 1, threads = 2)
#' identical(fit1$bic, fit2$bic)
#'
#' # Response patterns with their counts: the 33 patterns of gss82.
#' data(gss82)
#' patterns <- as.data.frame(xtabs(~ ., gss82), responseName = "count")
#' patterns <- patterns[patterns$count > 0, ]
#' fit_p <- zelkora(patterns[1:4], nbcluster = 1:2, nb_iter_stop = 5, seed = 1,
#'                  weights = patterns$count)
#' nobs(fit_p)
#' # The same, from the contingency table itself:
#' fit_t <- zelkora(xtabs(~ ., gss82), nbcluster = 1:2, nb_iter_stop = 5, seed = 1)
#' all.equal(fit_p$bic, fit_t$bic)
#' @md
#' @export
zelkora <- function(data, nbcluster = 1:3, nb_restart = 3, nb_iter_stop = 10, sigma_init = NULL,
                    missing = c("marginal", "fail", "level"), seed = NULL, polish = TRUE,
                    polish_tol = 1e-6, polish_maxit = 1000, threads = NULL, drop_unused_levels = TRUE,
                    progress = getOption("Zelkora.progress"), verbose = FALSE,
                    search = c("adaptive", "restarts"), weights = NULL, control = NULL,
                    criterion = c("BIC", "ICL"), covariates = NULL, ...) {
  # A formula first (as poLCA takes it) lands in the first argument not
  # given by name.
  redo <- formula_call(sys.call(), list(if (!missing(data)) data, if (!missing(nbcluster)) nbcluster,
                                        if (!missing(nb_restart)) nb_restart,
                                        if (!missing(nb_iter_stop)) nb_iter_stop,
                                        if (!missing(sigma_init)) sigma_init, list(...)[["formula"]]),
                       parent.frame())
  if (!is.null(redo)) return(eval(redo, parent.frame()))
  call <- match.call()
  check_peer_arguments(...)
  if (missing(data)) stop_arg("data is missing")
  cov <- NULL
  if (!is.null(covariates)) {
    cov <- covariate_design(covariates, data)
    data <- cov$items
    if (!is.null(weights) && !is.null(cov$keep)) weights <- weights[cov$keep]
  }
  missing <- match_choice(missing, c("marginal", "fail", "level"), "missing")
  drop_unused_levels <- check_flag(drop_unused_levels, "drop_unused_levels")
  progress <- check_progress(progress)
  verbose <- check_verbose(verbose)
  search <- match_choice(search, c("adaptive", "restarts"), "search")
  criterion <- match_choice(criterion, c("BIC", "ICL"), "criterion")
  prep <- prepare_input(data, weights, missing, drop_unused_levels)
  check_draw_range(prep)
  constant <- which(prep$modalities == 1L)
  if (length(constant))
    warn_zk("zelkora_warning_constant", if (length(constant) == 1L) "column " else "columns ",
            paste0("'", prep$variables[constant], "'", collapse = ", "),
            if (length(constant) == 1L) " takes" else " take", " a single value: ",
            if (length(constant) == 1L) "it cannot" else "they cannot", " tell classes apart")
  weights <- prep$weights
  nbcluster <- check_nbcluster(nbcluster, prep$n, if (is.null(weights)) "rows" else "individuals")
  given <- list()
  if (!missing(nb_restart)) given$nb_restart <- check_count(nb_restart, "nb_restart")
  if (!missing(nb_iter_stop)) given$nb_iter_stop <- check_count(nb_iter_stop, "nb_iter_stop")
  sigma_init <- check_sigma_init(sigma_init, prep$variables)
  seed <- check_seed(seed)
  polish <- check_flag(polish, "polish")
  if (!missing(polish_tol)) given$polish_tol <- check_tol(polish_tol, "polish_tol")
  if (!missing(polish_maxit)) given$polish_maxit <- check_count(polish_maxit, "polish_maxit")
  control <- merge_control(control, given)
  # The fixed restarts keep the defaults of the versions they reproduce.
  if (search == "restarts") {
    said <- c(names(given), attr(control, "given"))
    if (!"nb_restart" %in% said) control$nb_restart <- 5L
    if (!"nb_iter_stop" %in% said) control$nb_iter_stop <- 50L
  }
  nb_restart <- control$nb_restart
  nb_iter_stop <- control$nb_iter_stop
  polish_tol <- control$polish_tol
  polish_maxit <- if (polish) control$polish_maxit else 0L
  threads <- check_threads(threads)

  # Inside a block the native code needs the variables in non-increasing
  # numbers of levels; the columns are handed over in that order (stable),
  # and every result is mapped back through `ord`.
  # The runs receive the distinct rows and their counts only, computed once.
  ord <- order(-prep$modalities, seq_along(prep$modalities))
  comp <- if (is.null(cov$design)) compress_rows(prep$codes, weights) else
    compress_with_design(prep$codes, weights, cov$design)
  prep$design <- cov$design
  prep$profile_design <- comp$design
  prep$covariates <- cov$info
  prep$row_profile <- comp$row
  prep$profile_codes <- comp$profiles
  prep$profile_counts <- comp$counts
  codes <- comp$profiles[, ord, drop = FALSE]
  storage.mode(codes) <- "double"
  counts <- comp$counts
  modalities <- as.double(prep$modalities[ord])
  start <- as.double(match(sigma_init[ord], unique(sigma_init[ord])) - 1L)
  alone <- as.double(seq_along(ord) - 1L)

  tasks <- run_plan(nbcluster, nb_restart, nb_iter_stop, start, alone, seed)
  threads <- threads_within_memory(nrow(codes), ncol(codes), nbcluster, start, threads, length(tasks))
  units <- work_units(tasks, ncol(codes))
  for (i in seq_along(tasks)) tasks[[i]]$units <- units[i]
  adaptive <- search == "adaptive" && nb_iter_stop > 0L
  # No search (nb_iter_stop = 0) fits the starting structures as they are.
  if (!adaptive)
    for (i in seq_along(tasks))
      tasks[[i]]$start_kind <- if (tasks[[i]]$structure == "searched") "sigma_init" else "alone"
  runs <- with_run_progress(progress, verbose, tasks, function(tick) {
    if (adaptive)
      return(search_runs(tasks, codes, modalities, polish_tol, polish_maxit, threads, tick, counts,
                         settings = list(nb_iter_stop = nb_iter_stop, refine = control$refine,
                                         local_moves = local_moves_code(control$local_moves),
                                         local_partners = as.integer(control$local_partners),
                                         patience_work = control$patience_work,
                                         polished_moves = as.integer(control$polished_moves),
                                         polished_work = control$polished_work),
                         design = comp$design))
    list(tasks = tasks, results = run_all(tasks, codes, modalities, polish_tol, polish_maxit, threads, tick, counts,
                                          design = comp$design))
  })
  tasks <- runs$tasks
  results <- runs$results

  criteria <- run_criteria(tasks, results, polish)
  criteria <- add_classification_criteria(criteria, results, prep, ord)
  if (search == "adaptive")
    criteria <- cbind(criteria[1:3], start = vapply(tasks, `[[`, character(1), "start_kind"),
                      criteria[-(1:3)], stringsAsFactors = FALSE)
  fits <- list()
  for (K in nbcluster) {
    i <- which(criteria$nbcluster == K & criteria$best)
    fits[[as.character(K)]] <- build_fit(results[[i]], prep, ord)
  }
  # The best run of every K is the one of largest BIC, what the search
  # climbs; the criterion chooses among the K.
  best_K <- vapply(fits, function(f) score(if (criterion == "ICL") f$icl else f$bic), numeric(1))
  chosen <- names(fits)[which.max(best_K)]
  criteria$selected <- criteria$best & criteria$nbcluster == as.integer(chosen)
  report_runs(criteria, polish, results, polish_tol, polish_maxit)
  report_selected(fits[[chosen]], nbcluster, prep$n, criterion)

  object <- c(fits[[chosen]],
              list(criterion = criterion, criteria = criteria, fits = fits, variables = prep$variables,
                   levels = prep$levels, n = prep$n, missing = missing,
                   missing_rates = missing_rates(prep$codes, weights),
                   patterns = answer_patterns(prep, weights)),
              if (!is.null(weights)) list(weights = weights),
              if (!is.null(cov$design))
                list(covariates = c(cov$info, list(design = cov$design, profiles = comp$design,
                                                   codes = prep$profile_codes, counts = prep$profile_counts))),
              list(call = call))
  class(object) <- "zelkora"
  object
}

# What users of the selected fit should know: a K at the upper end of the
# range tried (the BIC may rise further), more free parameters than
# individuals, classes that hold almost no one.
report_selected <- function(fit, nbcluster, n, criterion = "BIC") {
  K <- fit$nbcluster
  if (length(nbcluster) > 1L && K == max(nbcluster))
    message_zk("zelkora_message_range", "K = ", K, " is the largest number of classes tried; the ", criterion,
               " may rise further (try nbcluster = ", min(nbcluster), ":", K + 2L, ")")
  if (K > 1L && fit$nb_param > n)
    warn_zk("zelkora_warning_size", "the selected model (K = ", K, ") has ", fit$nb_param,
            " free parameters for ", n, " individuals: each estimate rests on few answers; compare it with ",
            "fewer classes (and other seeds) before reading its parameters")
  empty <- sum(fit$proportions * n < 1)
  if (empty > 0L)
    warn_zk("zelkora_warning_size", "the selected model (K = ", K, ") has ", empty,
            if (empty == 1L) " class" else " classes", " holding less than one individual; fewer classes fit ",
            "the data as well")
}

# A BIC that is not a number loses every comparison.
score <- function(x) ifelse(is.na(x), -Inf, x)

# Which of the BICs s reach the best one, top: within a relative 1e-6.
near_best <- function(s, top) abs(s - top) <= 1e-6 * abs(top)

# One task per run, in the order K, then searched before independence runs,
# then run number; every seed is drawn here, before any run starts.
run_plan <- function(nbcluster, nb_restart, nb_iter_stop, start, alone, seed) {
  R <- nb_restart + 1L
  grid <- expand.grid(run = seq_len(R), structure = c("searched", "independence"),
                      nbcluster = nbcluster, stringsAsFactors = FALSE)
  grid <- grid[, c("nbcluster", "structure", "run")]
  seeds <- with_seed(seed, sample.int(.Machine$integer.max, nrow(grid)))
  lapply(seq_len(nrow(grid)), function(i) {
    searched <- grid$structure[i] == "searched"
    list(nbcluster = grid$nbcluster[i], structure = grid$structure[i], run = grid$run[i],
         seed = seeds[i], sigma = if (searched) start else alone,
         nb_iter_stop = if (searched) nb_iter_stop else 0L)
  })
}

# Evaluates `expr` with R's generator seeded by `seed` and restores the
# caller's generator afterwards; with seed = NULL, evaluates it as it is.
with_seed <- function(seed, expr) {
  if (is.null(seed)) return(expr)
  genv <- globalenv()
  had <- exists(".Random.seed", envir = genv, inherits = FALSE)
  if (had) old <- get(".Random.seed", envir = genv, inherits = FALSE)
  on.exit(if (had) assign(".Random.seed", old, envir = genv) else
    rm(".Random.seed", envir = genv))
  set.seed(seed)
  expr
}

run_criteria <- function(tasks, results, polish) {
  get_num <- function(name, sub = NULL) vapply(results, function(r) {
    v <- if (is.null(sub)) r[[name]] else r[[name]][[sub]]
    if (is.null(v)) NA_real_ else as.double(v)
  }, numeric(1))
  crit <- data.frame(
    nbcluster = vapply(tasks, `[[`, integer(1), "nbcluster"),
    run = vapply(tasks, `[[`, integer(1), "run"),
    structure = vapply(tasks, `[[`, character(1), "structure"),
    seed = vapply(tasks, `[[`, integer(1), "seed"),
    loglik = get_num("likelihood"),
    bic = get_num("bic"),
    nb_param = as.integer(get_num("nb_param")),
    search_loglik = get_num("search_likelihood"),
    search_bic = get_num("search_bic"),
    iterations = as.integer(get_num("polish", "iterations")),
    converged = as.logical(get_num("polish", "converged")),
    rise_left = vapply(results, function(r) polish_rise_left(r$polish), numeric(1)),
    stringsAsFactors = FALSE)
  crit$polish_cut <- crit$rise_left > polish_material
  if (!polish) crit$converged <- crit$rise_left <- crit$polish_cut <- NA
  crit$at_best <- FALSE
  crit$n_at_best <- 0L
  crit$best <- FALSE
  for (K in unique(crit$nbcluster)) {
    i <- which(crit$nbcluster == K)
    s <- score(crit$bic[i])
    top <- max(s)
    at <- is.finite(top) & near_best(s, top)
    if (!is.finite(top)) at <- s == top
    crit$at_best[i] <- at
    crit$n_at_best[i] <- sum(at)
    crit$best[i[which.max(s)]] <- TRUE
  }
  crit$selected <- FALSE
  crit
}

# Runs that did not reach the best matter for the selected K only, and only
# searched runs tell whether the search is reliable there: one message when
# just one of several searched runs of the selected K came within
# the searches' `agree` of its best BIC (runs that close would have settled the
# search of K).
report_runs <- function(criteria, polish, results = NULL, polish_tol = NA, polish_maxit = NA) {
  sel <- criteria$selected
  K <- criteria$nbcluster[sel]
  i <- criteria$nbcluster == K & criteria$structure == "searched"
  s <- score(criteria$bic[i])
  top <- max(s, -Inf)
  if (sum(i) > 1L && is.finite(top) && sum(s >= top - search_defaults()$agree) == 1L)
    message("K = ", K, ": only 1 of ", sum(i), " searched runs reached the best BIC (",
            format(top, nsmall = 2), "); more runs (nb_restart) may find a better fit")
  sel <- which(criteria$selected)
  if (polish && length(sel) == 1L && !is.null(results)) {
    problem <- polish_problem(criteria$nbcluster[sel], results[[sel]]$polish, polish_tol, polish_maxit)
    if (!is.null(problem)) warning(problem, call. = FALSE)
  }
}

# The share of individuals (weighted) with a missing answer (code 0) on each
# variable.
missing_rates <- function(codes, weights = NULL) {
  w <- if (is.null(weights)) rep(1, nrow(codes)) else weights
  stats::setNames(as.vector(crossprod(w, codes == 0)) / sum(w), colnames(codes))
}
