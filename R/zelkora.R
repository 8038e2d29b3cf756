#' Cluster categorical data with blocks of dependent variables
#'
#' Fits, for every number of classes in `nbcluster`, a mixture whose classes
#' group the variables into blocks of conditionally dependent variables,
#' searches the block structure of every class, and selects the model with
#' the largest BIC.
#'
#' @section Runs and selection:
#' For every number of classes K, `zelkora()` makes `1 + nb_restart`
#' *independence* runs and up to `1 + nb_restart` *searched* runs:
#' \itemize{
#'   \item an independence run fits the structure in which every variable is
#'     alone in its block (the latent class model), from its own random
#'     start, without search;
#'   \item a searched run starts from a structure, lets the structure search
#'     (a Markov chain that moves variables between the blocks of one class
#'     at a time) run until `nb_iter_stop` consecutive iterations bring no
#'     gain in BIC, and then *climbs* from the best structure of the chain:
#'     in every class, every variable tries the blocks of the variables most
#'     associated with it in that class, and a block of its own, each
#'     candidate fitted as the chain fits it, then given the
#'     correspondences that suit it (see below) and, if they changed, 6 more
#'     EM iterations; the
#'     best move that raises the BIC is made, and sweeps over all classes
#'     and variables repeat until none does, or until the climb has fitted
#'     half as many candidates as the chain (`refine` in [zelkora_control()]);
#'   \item the run then tries moves of several variables at once, class by
#'     class: every pair of variables of a block of three or more moves to
#'     the blocks of the variables most associated with it, or to a block of
#'     its own, and every block is merged with the blocks of the variables
#'     most associated with it, each candidate given the correspondences
#'     that suit it as in the climb. The best of the first class with a gain in
#'     BIC is made and the climb goes on from it; this repeats, at most 10
#'     times, within a budget of a third of the climb's;
#'   \item then come steps on the correspondences between modalities: a
#'     fit keeps the correspondence a block was first given, and fits of one
#'     structure with different correspondences lie far apart. In every
#'     class, each path of a block's correspondence (the modalities its
#'     dependency part pairs with one modality of the block's first
#'     variable) is set to the combination of answers, among the rows with
#'     that modality, that raises the class's likelihood most with the
#'     other parameters held; 20 EM iterations follow, at most 5 such
#'     sweeps, and the result is kept if it beats the fit given the same
#'     iterations. The climb goes on from it, at most 3 rounds;
#'   \item with three classes or more, a searched run then tries moves
#'     between classifications: two classes are *merged* (their posterior
#'     probabilities added, the structure of the larger kept) and a third is
#'     *split* in two (its posterior probability of every distinct row shared
#'     at random between two copies of it), and 150 EM iterations follow. Up
#'     to 12 such moves are tried, the pairs whose posteriors overlap most
#'     first and the classes that fit their rows worst first; the best
#'     replaces the run's fit if its BIC beats that of the fit given the
#'     same 150 iterations, and the climb goes on within what is left of its
#'     budget. This repeats until no move gains, at most 3 times. EM and the
#'     chain change one class's blocks at a time and keep the
#'     classification they start in; these moves let a run leave it.
#' }
#' The chain of a searched run starts from the best (by BIC) of 5 fresh
#' random starts of its starting structure, each given the 12 EM iterations
#' of the first fit of a chain and drawn one after the other from the run's
#' seed: the classification a chain begins with decides much of where it
#' ends. The searched runs of K start, in this order, from `sigma_init`; from an
#' *informed* structure read off the best independence fit of K (in every
#' class, with the individuals weighted by their posterior probability of
#' the class, the pairs of variables with the largest Cramer's V, at least
#' 0.3, are joined into blocks of at most three variables); and then, one at
#' a time, from the best structure found so far for K, with a fresh seed.
#' The search of K stops as soon as two of its searched runs agree, their
#' BICs within 0.5 of each other, or when its `1 + nb_restart` searched runs
#' are spent. Each K goes on with its next run as soon as its own runs end,
#' whatever the other K are doing; what it runs depends on its own results
#' only. `search = "restarts"` instead makes `1 + nb_restart` searched
#' runs from `sigma_init`, each chain from one fresh start and without climb,
#' as earlier versions did; with `nb_restart = 3, nb_iter_stop = 100` it
#' gives their results exactly.
#'
#' After its search every run is *polished*: EM continues on its best
#' structure (the correspondences held fixed) until one iteration raises the
#' log-likelihood by less than `polish_tol`, or `polish_maxit` iterations are
#' done. Runs are compared by their polished BIC; the largest wins, the
#' earliest on ties (searched runs come before independence runs). The model
#' returned is the best run of the K with the largest BIC; the best run of
#' every K is kept in `fits`. As the latent class model is one of the
#' candidates, the selected model is never worse than the latent class model
#' found with the same number of random starts.
#'
#' Column `n_at_best` of `criteria` counts the runs of a K whose BIC lies
#' within \eqn{10^{-6} |BIC|} of the best BIC of that K. When only one of
#' several searched runs of the selected K reached its best BIC (came within
#' 0.5 of it, the agreement that settles the search of a K), a message says
#' so, once, since more runs may then find a better fit; the other K and the
#' independence runs do not count.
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
#' @section Progress:
#' With `progress = TRUE`, the default in an interactive session, an
#' analysis that lasts more than two seconds shows one line on the console
#' while it runs: the runs done of the runs planned, the K of the last run
#' finished, the best BIC so far and an estimate of the time left. The line
#' is erased at the end. Every run is counted as soon as it finishes, on
#' this machine's threads as on the workers of a plan that reaches other
#' machines (the signals travel through progressr); showing progress never
#' changes how the runs are spread, nor the result.
#' In scripts (`Rscript`, `R CMD BATCH`, knitr) nothing is printed unless
#' `progress = TRUE` or `options(Zelkora.progress = TRUE)`;
#' `progress = FALSE` or `options(Zelkora.progress = FALSE)` silences it
#' everywhere. `options(Zelkora.progress_after = s)` changes the two seconds.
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
#' @section Pattern tables and frequency weights:
#' Data published as response patterns with their counts need not be
#' expanded. Give the patterns as `data` (one row per pattern) and their
#' counts as `weights`: frequency weights in R's sense, one non-negative
#' whole number per row, the number of individuals with that row. A
#' contingency table (an object of class `"table"`, as made by [table()] or
#' [xtabs()]) is read the same way: its dimensions are the variables (named
#' by its dimnames, `V1`, `V2`, ... when unnamed), its cells of positive
#' count the patterns and the counts the weights. In every case `zelkora()`
#' merges the rows with the same pattern, adds their counts and fits on the
#' distinct patterns, exactly as it does with one row per individual: the
#' fit on a pattern table equals the fit on its rows expanded by their
#' counts (for the same seed, the same result to the last bit when the
#' patterns come in the order of their first appearance among the rows), and
#' costs the same, whatever the number of individuals. `n`, [nobs()], the
#' BIC penalty and [logLik()] count individuals; `posterior` and
#' `classification` have one row per row of `data` (a row of weight 0 does
#' not enter the fit and is classified under it, as [predict()] would).
#'
#' @section Wide data and memory:
#' The class densities of a row are products over the variables, which
#' leave the range of double precision numbers for a few hundred variables
#' or more. The rows for which that happens are carried as scaled values, so
#' that the log-likelihood, the BIC and the posterior probabilities stay
#' exact to double precision for any number of variables.
#'
#' Before any run starts, the peak memory of one run is estimated from the
#' number of distinct rows, of variables, of classes and of block labels
#' (the search holds, per candidate fit, a matrix of block probabilities of
#' distinct rows x labels per class); a problem whose estimate exceeds the
#' limit is refused with an error that gives both. The limit is 75% of the
#' physical memory, or `getOption("Zelkora.memory_limit")` (in bytes) when
#' set. Data with many individuals but few distinct rows need little memory.
#'
#' @section Missing answers:
#' With `missing = "marginal"` an individual with missing answers enters the
#' fit with the probability of the answers it gave, missing at random (the
#' maximum likelihood of latent class software such as poLCA with
#' `na.rm = FALSE`). In a class, a block contributes the probability of its
#' observed variables: its independence part multiplies the probabilities of
#' the observed variables only, its dependency part adds the `tau` of every
#' path of the correspondence that agrees with every observed variable, and
#' a block with nothing observed contributes 1. The EM steps use the
#' expected counts this implies (a missing answer is shared among the levels
#' in proportion to its probability given the class, the part of the block
#' and the observed answers), so EM never lowers the likelihood. The
#' correspondence of a block is generated from the pairs of consecutive
#' variables on the individuals that answered both, and improved by the
#' likelihood of the observed answers of the block. The number of free
#' parameters and the BIC count individuals as with complete data; rows
#' with the same answers and the same gaps are merged, so weights and the
#' compression into distinct rows apply as before. [predict.zelkora()]
#' gives the posterior of a row with missing answers the same way, whatever
#' the `missing` of the fit (a level made of missing values by
#' `missing = "level"` stays a level), and [simulate.zelkora()] can remove
#' answers at the rates seen in the data.
#'
#' @section Defaults:
#' The defaults come from measurements of the selected BIC against computing
#' time on the eight data sets shipped with the package, two simulated data
#' sets with known blocks of dependent variables and two larger surveys (683
#' soybean plants described by 35 variables, missing answers as a level; 300
#' tea drinkers by 35 variables), `nbcluster = 1:4`, five seeds each. The
#' best BIC known for each data set is the largest that any run of a long
#' analysis or of the compared settings found.
#'
#' With the fixed restarts of earlier versions (`search = "restarts",
#' nb_restart = 3, nb_iter_stop = 100`) the chains of the two surveys end in
#' local optima far apart: no searched run of the selected K came within 0.5
#' of the best BIC known, and the selected BIC fell short of it by 1420 on
#' average on the soybeans and by 87 on the tea drinkers. A chain keeps the
#' basin of the parameters it starts from (a fit of a neighbouring structure
#' copies every block that did not change, and a block keeps the
#' correspondence it was first given), so what helps most is more chains
#' from fresh random parameters, chains that begin in a better one, moves
#' that the chain does not make, and above all the steps that set the
#' correspondences exactly. The default adaptive search (`nb_restart = 5`,
#' so at most six searched runs per K, `nb_iter_stop = 50`, every chain
#' started from the best of 5 fresh starts, a climb of at most half the
#' chain's candidate fits whose every candidate is given the
#' correspondences that suit it, the moves of several variables, the steps
#' on the correspondences and the merges and splits of classes after it)
#' falls short by 81 on average on the soybeans and 4.5 on the tea
#' drinkers, where the previous default fell short by 757 and 26 of this
#' best known (it lacked the steps on the correspondences and climbed
#' within 1.5 times the chain's fits). On the simulated data sets it
#' selects, for every seed, fits with the number of classes they were
#' drawn with, 97 and up to 52 above the fits with one class more that
#' every earlier search selected. Every seed of every data set selects a
#' fit at least as good as with the previous default; on seven of the eight
#' shipped data sets the best known fit, with the same K for every seed; on
#' dentistry four seeds of five select a fit 1.9 below the best known. It
#' does not make every analysis reach the best fit known: on the surveys
#' and the simulated data sets the seeds still end in different optima (on
#' the soybeans 0 to 254 apart, and trial runs found fits 74 above this
#' table's best there and 4.6 above on the tea drinkers), and the selected
#' K may change with the seed where fits of two K lie close (3 or 4 on the
#' soybeans, 1 or 2 on the tea drinkers). Over all these analyses it cost
#' 1.49 times the CPU time of the fixed restarts, from 0.55 to 3.28 times
#' per data set (the most on the tea drinkers, 57 seconds against 17 on one
#' core). Starting chains from a converged latent class fit, continuing the
#' best run, or starting them from the best of more or longer fresh starts
#' was measured and did worse
#' (`bench/RESULTS.md`, section 8).
#' The time grows with the number of distinct rows, the number of variables
#' and K, not with the number of individuals; the runs of all K, and the
#' candidates of every iteration, spread over `threads`.
#'
#' The polishing tolerance `polish_tol = 1e-6` is tighter than the search
#' needs (any tolerance up to 0.01 moves the selected BIC by less than 0.03
#' on the shipped data sets) so that the reported log-likelihoods match those
#' of latent class software to 1e-3; `polish_maxit = 1000` is enough for the
#' selected fits of all these data sets, while fits with too many classes,
#' whose EM crawls along flat ridges, are cut there.
#'
#' @param data a data frame whose columns are factors, characters, logicals
#'   or whole numbers (each one categorical variable), a matrix of codes, or
#'   a contingency table (`table`, `xtabs`) of counts.
#'   Factors keep the order of their levels; characters, logicals and
#'   numbers are turned into factors of their sorted distinct values.
#' @param nbcluster the numbers of classes to fit: positive whole numbers.
#' @param nb_restart number of further runs per K after the first one: the
#'   independence runs are `1 + nb_restart`, and so are the searched runs at
#'   most (exactly, with `search = "restarts"`).
#' @param nb_iter_stop patience of the structure search: it stops after this
#'   many consecutive iterations without a gain in BIC; 0 fits the initial
#'   structure only.
#' @param sigma_init initial block labels, one per variable (numbers,
#'   characters or a factor; variables sharing a label start in one block),
#'   in the order of the columns of `data` or named by variable. The default,
#'   `NULL`, puts every variable alone in its block.
#' @param missing how missing values (`NA`) in `data` are treated:
#'   `"marginal"` (the default) fits the likelihood of the observed answers,
#'   missing at random (see "Missing answers"); `"level"` makes a missing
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
#'   under way at once would not fit in the memory limit (see "Wide data and
#'   memory"), fewer run at once.
#' @param drop_unused_levels `TRUE` (the default) to drop the levels of a
#'   factor that no individual takes, with a message; `FALSE` keeps them.
#' @param progress `TRUE` to show the progress of the runs on the console,
#'   `FALSE` for silence; by default `getOption("Zelkora.progress")`, or
#'   whether the session is interactive. See the section Progress.
#' @param search `"adaptive"` (the default): searched runs from `sigma_init`,
#'   from an informed start and from the best structure so far, each with a
#'   climb after its chain, until two agree (see Runs and selection);
#'   `"restarts"`: `1 + nb_restart` chains from `sigma_init`, without climb.
#' @param weights `NULL` (the default: every row is one individual) or
#'   frequency weights: one non-negative whole number per row of `data`, the
#'   number of individuals having that row. Not used with a table as `data`,
#'   which holds its own counts. See "Pattern tables and frequency weights".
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
#' @param ... not used: an argument of another clustering package given
#'   here (`nclass`, `G`, `gvals`, `nrep`, `maxiter`, `nbcores`,
#'   `probs.start`, ...) gets an error naming the argument of `zelkora()`
#'   that does its job, and a formula one that shows how to give its
#'   columns as `data`.
#'
#' @return An object of class `"zelkora"`, a list with the selected model:
#' \describe{
#'   \item{`nbcluster`}{the number of classes K of the selected model.}
#'   \item{`loglik`, `bic`, `nb_param`}{its log-likelihood, its BIC
#'     (log-likelihood minus half the number of free parameters times the
#'     log of the number of individuals: larger is better) and its number of
#'     free parameters. poLCA's `bic` of the same fit has the opposite sign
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
#'     one element per block (in the order of the labels of `sigma`). A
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
#'     `polish = FALSE`), `at_best` (whether the run reached the best BIC of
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
#'     answer) and the number of individuals of each (`counts`), which
#'     [goodness_of_fit()] compares with the fit.}
#'   \item{`call`}{the matched call.}
#' }
#' Each fit also holds an element `model` with the parameters in the form
#' that the methods compute with.
#'
#' @seealso [goodness_of_fit()] and [bivariate_residuals()] to check a fit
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
zelkora <- function(data, nbcluster = 1:3, nb_restart = 5, nb_iter_stop = 50, sigma_init = NULL,
                    missing = c("marginal", "fail", "level"), seed = NULL, polish = TRUE,
                    polish_tol = 1e-6, polish_maxit = 1000, threads = NULL, drop_unused_levels = TRUE,
                    progress = getOption("Zelkora.progress", interactive()),
                    search = c("adaptive", "restarts"), weights = NULL, control = NULL,
                    criterion = c("BIC", "ICL"), ...) {
  call <- match.call()
  check_formula_call(if (!missing(data)) data, if (!missing(nbcluster)) nbcluster,
                     if (!missing(data)) deparse(substitute(data))[1])
  check_peer_arguments(...)
  if (missing(data)) stop_arg("data is missing")
  missing <- match_choice(missing, c("marginal", "fail", "level"), "missing")
  drop_unused_levels <- check_flag(drop_unused_levels, "drop_unused_levels")
  progress <- check_progress(progress)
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
  comp <- compress_rows(prep$codes, weights)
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
  for (i in seq_along(tasks)) {
    tasks[[i]]$refine <- control$refine
    tasks[[i]]$n_starts <- search_starts
    tasks[[i]]$merge_splits <- search_merge_splits
    tasks[[i]]$rounds_of_groups <- search_group_rounds
    tasks[[i]]$rounds_of_paths <- search_path_rounds
    tasks[[i]]$redraws_of_groups <- search_group_redraws
    tasks[[i]]$path_iterations <- search_path_iterations
    if (isTRUE(control$local_moves)) {
      tasks[[i]]$local_moves <- 1L
      tasks[[i]]$local_partners <- control$local_partners
    }
  }
  threads <- threads_within_memory(nrow(codes), ncol(codes), nbcluster, start, threads, length(tasks))
  if (search == "adaptive" && nb_iter_stop > 0L) {
    runs <- search_runs(tasks, codes, modalities, polish_tol, polish_maxit, threads, progress, counts)
    tasks <- runs$tasks
    results <- runs$results
  } else {
    # No search (nb_iter_stop = 0) fits the starting structures as they are.
    results <- run_all(tasks, codes, modalities, polish_tol, polish_maxit, threads, progress, counts = counts)
    for (i in seq_along(tasks))
      tasks[[i]]$start_kind <- if (tasks[[i]]$structure == "searched") "sigma_init" else "alone"
  }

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
                   patterns = list(codes = prep$profile_codes, counts = prep$profile_counts)),
              if (!is.null(weights)) list(weights = weights),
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
            " free parameters for ", n, " individuals; its estimates are not identified: use fewer classes")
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
    stringsAsFactors = FALSE)
  if (!polish) crit$converged <- NA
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
# search_agree of its best BIC (runs that close would have settled the
# search of K).
report_runs <- function(criteria, polish, results = NULL, polish_tol = NA, polish_maxit = NA) {
  sel <- criteria$selected
  K <- criteria$nbcluster[sel]
  i <- criteria$nbcluster == K & criteria$structure == "searched"
  s <- score(criteria$bic[i])
  top <- max(s, -Inf)
  if (sum(i) > 1L && is.finite(top) && sum(s >= top - search_agree) == 1L)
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
