# Topics of zelkora()'s documentation that its own page links: the search,
# missing answers, weights and wide data.

#' The runs of zelkora(), the structure search and the selection of a model
#'
#' How [zelkora()] searches the block structures of every number of classes,
#' how the search of a K ends, which fit is selected, and the measurements
#' behind the defaults of the search.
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
#'     at a time) run until its *patience* of consecutive iterations brings
#'     no gain in BIC, and then *climbs* from the best structure of the chain.
#'     The patience is `nb_iter_stop`, or less on large data: an iteration
#'     of the chain costs about \eqn{K^2 d^2 n}{K^2 d^2 n} for n distinct
#'     rows of d variables, and the patience is
#'     \eqn{\lfloor patience\_work / (K^2 d^2 n) \rfloor}{floor(patience_work / (K^2 d^2 n))}
#'     when that is smaller, at least 1 (`patience_work = 4e6` in
#'     [zelkora_control()]: the shipped data sets get the whole patience of
#'     10, a survey of 300 rows of 35 variables 1 to 3 iterations). The climb:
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
#'     at random between two copies of it), and 10 EM iterations follow. Up
#'     to 12 such moves are tried, the pairs whose posteriors overlap most
#'     first and the classes that fit their rows worst first; the 4 best are
#'     given 40 iterations more, and the best of them replaces the run's fit
#'     if its BIC beats that of the fit given the same 50 iterations, and the climb goes on within what is left of its
#'     budget. This repeats until no move gains, at most 3 times. EM and the
#'     chain change one class's blocks at a time and keep the
#'     classification they start in; these moves let a run leave it;
#'   \item last, a *climb on local scores* (`local_moves = "after"` in
#'     [zelkora_control()]) goes on from there. It judges a move of a
#'     variable in class k without refitting the mixture: by what the two
#'     blocks it changes add to the expected complete-data log-likelihood
#'     under the current posterior probabilities,
#'     \eqn{\sum_i w_i t_{ik} [\log p_{new}(x_i) - \log p_{old}(x_i)]}{sum_i w_i t_ik [log p_new(x_i) - log p_old(x_i)]},
#'     minus the change of the BIC's penalty, each changed block made from the
#'     blocks that hold its variables and fitted alone to those weights
#'     (the structural EM of the Bayesian-network literature: a move that
#'     gains, followed by an E-step, does not lower the penalised
#'     likelihood). A candidate then costs a few passes over the distinct rows
#'     for its blocks' variables instead of a fit of the mixture, so every
#'     variable can try the blocks of its 3 most associated variables
#'     (`local_partners`) and a block of its own in every sweep, and linked
#'     blocks can try merging; each sweep that moves ends with 6 EM
#'     iterations, and sweeps repeat (after the first, only near what the
#'     last one changed) until none moves, at most 30.
#' }
#' With one class a local score is the change of the log-likelihood itself,
#' so a searched run of one class makes the climb on local scores right
#' after its chain, in place of the climb and the moves of several variables
#' (as `local_moves = "instead"` does), and after each step on the
#' correspondences that gains.
#' The chain of a searched run starts from the best (by BIC) of 5 fresh
#' random starts of its starting structure, each given the 12 EM iterations
#' of the first fit of a chain and drawn one after the other from the run's
#' seed: the classification a chain begins with decides much of where it
#' ends. The searched runs of K (at most four by default, `nb_restart = 3`) start,
#' in this order, from `sigma_init`; from an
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
#' runs from `sigma_init` (6 by default, each with patience 50), each chain
#' from one fresh start and without climb, as earlier versions did; with
#' `nb_restart = 3, nb_iter_stop = 100` it gives their results exactly. The
#' adaptive search of earlier versions is
#' `control = zelkora_control(nb_restart = 5, nb_iter_stop = 50,
#' local_moves = "none", patience_work = 0, polished_moves = 0)`, to the bit.
#'
#' After its search every run is *polished*: EM continues on its best
#' structure (the correspondences held fixed) until one iteration raises the
#' log-likelihood by less than `polish_tol`, or `polish_maxit` iterations are
#' done. On small data (K d^2 n at most `polished_work = 2e5`, n distinct
#' rows of d variables) a searched run then tries *moves judged by the fit
#' they lead to* (`polished_moves = 6`): the 6 moves of highest local score,
#' even below zero, are each made on a copy of the polished fit, once from
#' the blocks they change and 3 times with those blocks drawn anew, and
#' given 50 EM iterations; the best replaces the fit and is polished when its
#' BIC is higher, at most 5 times. A move that pays only once the
#' classification has followed it (a class that grows with its block) scores
#' below zero under the posteriors it starts from, and EM from the blocks it
#' is made of may stop short of its best fit; these moves catch both. Runs are compared by their polished BIC; the largest wins, the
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
#' @section Defaults:
#' The defaults come from measurements of the selected BIC against computing
#' time on the eight data sets shipped with the package, two simulated data
#' sets with known blocks of dependent variables and three larger outside
#' data sets (683 soybean plants described by 35 variables, missing answers
#' as a level, `nbcluster = 1:6`; 300 tea drinkers by 36 variables; the
#' first 300 DNA sequences of 180 positions), `nbcluster = 1:4` elsewhere,
#' five seeds each (`bench/RESULTS.md`, section 8). The best BIC known for
#' each data set is the largest that any run of a long analysis or of the
#' compared settings found.
#'
#' A chain keeps the basin of the parameters it starts from (a fit of a
#' neighbouring structure copies every block that did not change, and a
#' block keeps the correspondence it was first given), and each of its
#' candidates is a fit of the whole mixture, whose cost grows as
#' \eqn{K^2 d^2 n}{K^2 d^2 n} per iteration. On small data sets a patience
#' of 10 iterations with the climb and the moves after it reaches the best
#' fits the previous default (six searched runs of patience 50 per K)
#' reached; on large ones the climb on local scores, whose candidates cost a
#' few passes over the rows of their blocks' variables, goes much further
#' for a small part of the time. Against the previous default, the mean
#' selected BIC of the five seeds is 771 higher on the soybeans (at 0.09 of
#' the CPU time), 166 higher on the tea drinkers (0.15), 78 higher on the DNA
#' sequences (0.10) and 6 higher on one simulated data set; it is the same
#' on six shipped data sets and 0.15 higher on carcinoma (at 0.6 to 0.9 of
#' the CPU), and 1.2 lower on dentistry and 1.3 lower on the other simulated
#' set. Up to four searched runs per K (`nb_restart = 3`) cost about twice
#' the CPU of two on the outside data sets and raise their mean selected BIC
#' by 150 on the soybeans and 79 on the tea drinkers; on the shipped data sets
#' two of the runs then agree on the best fit, where two runs alone left the
#' message about missed runs at 5 of 40 analyses. It does not make every
#' analysis reach the best fit known: on the outside data sets the seeds
#' still end in different optima (the selected BICs of the soybeans 36
#' apart, of the tea drinkers 55), the selected K may change with the seed
#' where fits of two K lie close, and the searched runs of the selected K
#' seldom agree there, so the message that more runs may find a better fit
#' comes.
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
#' @seealso [zelkora()], [zelkora_control()]
#' @name zelkora_search
#' @md
NULL

#' Missing answers in zelkora()
#'
#' How [zelkora()] fits individuals with missing answers (`NA`), and how
#' [predict.zelkora()] and [simulate.zelkora()] treat them. The argument
#' `missing` of [zelkora()] chooses: `"marginal"` (the default, below),
#' `"level"` (a missing value is a level of its own) or `"fail"`.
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
#' @seealso [zelkora()], [predict.zelkora()] (whose `unseen = "missing"`
#'   reads a level the fit has not seen as a missing answer)
#' @name zelkora_missing
#' @md
NULL

#' Response patterns, frequency weights and tables in zelkora()
#'
#' How [zelkora()] fits data given as response patterns with their counts,
#' as rows with frequency weights or as a contingency table.
#'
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
#' @seealso [zelkora()]
#' @name zelkora_weights
#' @md
NULL

#' Wide data and memory in zelkora()
#'
#' What [zelkora()] does with many variables, and the memory check it makes
#' before any run starts.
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
#' @seealso [zelkora()]
#' @name zelkora_wide
#' @md
NULL

#' Covariates of class membership in zelkora()
#'
#' How [zelkora()] fits covariates of class membership, given as a formula
#' (`zelkora(cbind(A, B, C) ~ x1 + x2, data = df)`) or as
#' `covariates = ~ x1 + x2` with a data frame.
#'
#' With `covariates` (or a formula), the prior probability of class k for
#' individual i is a multinomial logit of its covariates,
#' \eqn{\pi_{ik} = \exp(x_i'\beta_k) / \sum_l \exp(x_i'\beta_l)}{pi[i, k]
#' = exp(x[i]' beta[k]) / sum_l exp(x[i]' beta[l])}, class 1 the baseline
#' (\eqn{\beta_1 = 0}{beta[1] = 0}), and \eqn{x_i}{x[i]} the row of
#' [stats::model.matrix()] of the covariates (numbers or factors;
#' interactions and `factor()` work, and the intercept cannot be removed).
#' The blocks of every class are as without covariates, and the structure
#' search, the criteria and the threads work as they do; `~ 1` gives the fit
#' without covariates to the last bit. Every M-step of EM takes a
#' Newton-Raphson step on the coefficients (halved while it lowers the
#' expected complete-data log-likelihood, so EM never lowers the
#' likelihood), and every start sets them from the proportions it draws
#' (intercepts only). The number of free parameters counts
#' \eqn{(K - 1) p}{(K - 1) p} coefficients for the p columns of the design
#' instead of K - 1 proportions. Rows with the same answers and the same
#' covariates are merged, so a covariate of few values costs little; rows
#' with a missing covariate are dropped, with a message counting them.
#' `proportions` are then the mean priors. [coef.zelkora()] gives the
#' coefficients (kind `"membership"`) with their standard errors from the
#' observed information, `fitted(fit, type = "prior")` the priors of every
#' row, [predict.zelkora()] reads the covariates of `newdata` and
#' [simulate.zelkora()] draws the classes from the priors of the covariates.
#' [goodness_of_fit()] and the bivariate residuals compare the data with the
#' mixture of the mean priors, which is what the fit expects of the sample
#' as a whole.
#'
#' @seealso [zelkora()], [coef.zelkora()], [predict.zelkora()]
#' @name zelkora_covariates
#' @md
NULL
