# Progress and trace of the runs of zelkora().
#
# zelkora() signals its progress through progressr, as a package should:
# one progressor over the work planned, advanced as every run ends, from
# wherever the run executes (this session, or a worker of a future plan,
# which relays the signal). The user chooses the display (progressr's
# handlers(), with_progress(), handlers(global = TRUE)). Only where no
# handler is set does zelkora() show a line of its own: one line on the
# terminal with the runs made of the runs still planned, the K of the run
# just finished, the best BIC so far and an estimate of the time left. The
# line appears only once the analysis has lasted
# `getOption("Zelkora.progress_after", 2)` seconds, so short analyses print
# nothing, and it is erased at the end.
#
# The progressor counts work, not runs: a searched run costs many times an
# independence run (see run_work()). The adaptive search does not make every
# run it plans: a K whose searched runs agree makes no more, and the work of
# the runs it drops is counted as done at that moment, so the progress ends
# at 100% when the analysis ends. The time left of zelkora's line comes from
# the time every run took (time_left()).

# progress: NULL (signal; zelkora's own line in an interactive session where
# no handler is set), TRUE (signal; the own line wherever no handler is
# set) or FALSE (nothing).
check_progress <- function(progress) {
  if (is.null(progress)) return(NULL)
  if (!is.logical(progress) || length(progress) != 1L || is.na(progress))
    stop_arg("progress must be NULL, TRUE or FALSE, not ", show_value(progress))
  progress
}

check_verbose <- function(verbose) {
  if (!is.logical(verbose) || length(verbose) != 1L || is.na(verbose))
    stop_arg("verbose must be TRUE or FALSE, not ", show_value(verbose))
  verbose
}

# Whether the user has chosen how progress is shown: handlers set, the
# global handler registered (a progressr too old to be asked has none), or
# the call made inside with_progress(), which shows progressr's default
# handlers.
progress_handlers_set <- function()
  !is.null(getOption("progressr.handlers")) ||
    isTRUE(tryCatch(progressr::handlers(global = NA), error = function(e) FALSE)) ||
    inside_with_progress()

inside_with_progress <- function() {
  for (cl in sys.calls()) {
    f <- cl[[1L]]
    if ((is.name(f) && identical(as.character(f), "with_progress")) ||
        (is.call(f) && identical(f, quote(progressr::with_progress))))
      return(TRUE)
  }
  FALSE
}

# Whether zelkora() shows its own line.
own_progress_line <- function(progress) {
  if (isFALSE(progress) || progress_handlers_set()) return(FALSE)
  isTRUE(progress) || interactive()
}

# The relative cost of a run, for the progressor's steps and as the prior
# of time_left(): an independence run grows with K (every EM iteration is a
# pass over the profiles for each class); a searched run fits many
# candidate structures of K classes, more as the variables are more (the
# chain and the climb try moves of every variable). On one thread a
# searched run took 1.1, 3.0 and 8.6 s for K = 1, 2, 3 on 300 rows of DNA
# (180 variables), 0.45, 0.86 and 1.4 s on 60 of its variables and 1.8,
# 3.5 and 4.1 s on the soybeans (35 variables), against 1 to 10 ms for an
# independence run: K^1.5 (20 + d) is a compromise between those growths
# in K (bench/progress.R, bench/RESULTS.md).
run_work <- function(task, d) {
  K <- as.double(task$nbcluster)
  if (task$nb_iter_stop > 0L) K^search_work_power * (search_work_base + d) else K
}
search_work_power <- 1.5
search_work_base <- 20

# Whole units of work per task, about 1000 in all, at least 1 each.
work_units <- function(tasks, d) {
  w <- vapply(tasks, run_work, numeric(1), d = d)
  pmax(1L, as.integer(round(1000 * w / sum(w))))
}

# Calls `body(tick)` with `tick(task, result, seconds)` to be called once
# per run made (NULL when there is nothing to signal nor to print); every task
# carries its `units` of work (work_units()). With progress signalled, the
# progressor is made here, over the units of all tasks; with zelkora's own
# line, inside progressr's handling with the handler below.
with_run_progress <- function(progress, verbose, tasks, body) {
  signal <- !isFALSE(progress)
  if (!signal && !verbose) return(body(NULL))
  planned <- sum(vapply(tasks, `[[`, integer(1), "units"))
  # Runs planned per sequence of searched runs (one per K).
  group_size <- table(vapply(tasks, function(t) if (t$nb_iter_stop > 0L) t$nbcluster else NA_integer_, integer(1)))
  run_body <- function() {
    p <- if (signal) progressr::progressor(steps = planned)
    body(make_tick(p, verbose, stats::setNames(as.integer(group_size), names(group_size)),
                   length(tasks)))
  }
  if (!signal || !own_progress_line(progress)) return(run_body())
  # The trace's messages are held while the line is drawn and printed
  # between two drawings of it (progressr erases the line around them).
  progressr::with_progress(run_body(), handlers = progress_handler(run_plan_table(tasks)), enable = TRUE,
                           delay_stdout = FALSE, delay_conditions = if (verbose) "message" else character(0L))
}

# The runs planned by kind and K, with the work of each: the kind
# ("searched" or "independence"), nbcluster, runs and units (per run).
run_plan_table <- function(tasks) {
  kind <- vapply(tasks, run_kind, "")
  K <- vapply(tasks, function(t) as.integer(t$nbcluster), 0L)
  units <- vapply(tasks, `[[`, integer(1), "units")
  key <- paste(kind, K)
  first <- !duplicated(key)
  data.frame(kind = kind[first], nbcluster = K[first], runs = as.integer(table(key)[key[first]]),
             units = units[first], stringsAsFactors = FALSE)
}

run_kind <- function(task) if (task$nb_iter_stop > 0L) "searched" else "independence"

# The time left: `elapsed` times the time the runs left would take over the
# time the runs made took, both in the seconds each run took on its own
# share of the threads (so that their ratio carries the runs' concurrency).
# A run left is expected to take its units of work times the seconds per
# unit of the runs made of its kind (of all runs made, before one of its
# kind ends), or as long as the runs made of its kind and K took on
# average when that is longer: the first searched runs of a K can be far
# cheaper than its later ones (a chain from every variable alone that
# finds no block), so that their mean alone would promise too little.
# `made`: kind, nbcluster, units and seconds of every run made; `plan`:
# run_plan_table() with `runs` the runs still to make.
time_left <- function(elapsed, made, plan) {
  if (!nrow(made) || !any(plan$runs > 0L)) return(NA_real_)
  spent <- sum(made$seconds)
  if (!(spent > 0)) return(NA_real_)
  rate <- function(rows) if (any(rows) && sum(made$units[rows]) > 0) sum(made$seconds[rows]) / sum(made$units[rows])
  all_rate <- rate(rep(TRUE, nrow(made)))
  need <- 0
  for (i in which(plan$runs > 0L)) {
    same <- made$kind == plan$kind[i] & made$nbcluster == plan$nbcluster[i]
    each <- plan$units[i] * (rate(made$kind == plan$kind[i]) %||% all_rate %||% 0)
    if (any(same)) each <- max(each, mean(made$seconds[same]))
    need <- need + plan$runs[i] * each
  }
  elapsed * need / spent
}

# The function called as every run ends (on the worker that made it, under
# a plan of workers: a sequence of searched runs goes to one worker whole,
# so what the tick keeps of a sequence is all in one place). It signals
# the run's units with its K and BIC; when the run settles its sequence (its
# two best runs agree within the task's `agree`, or no run is left), the units of
# the runs the sequence drops are signalled too. Signals carry increments
# only, which the handler adds up wherever they come from.
make_tick <- function(p, verbose, group_size, planned_runs) {
  made <- list()  # BICs of the runs made, per sequence
  force(planned_runs)
  function(task, result, seconds = NA_real_) {
    bic <- result$bic
    bic <- if (is.null(bic)) NA_real_ else as.double(bic)
    if (verbose) message(run_trace(task, result))
    if (is.null(p)) return(invisible())
    dropped <- 0L
    dropped_units <- 0L
    if (!is.null(task$group) && identical(task$structure, "searched")) {
      key <- as.character(task$group)
      made[[key]] <<- c(made[[key]], bic)
      size <- group_size[[as.character(task$nbcluster)]]
      if (length(made[[key]]) < size && runs_agree(made[[key]], task$agree)) {
        dropped <- size - length(made[[key]])
        dropped_units <- dropped * task$units
      }
    }
    p(amount = task$units + dropped_units, nbcluster = as.integer(task$nbcluster), kind = run_kind(task),
      bic = bic, seconds = as.double(seconds), dropped = dropped, work = task$units, planned_runs = planned_runs,
      message = paste0("K = ", task$nbcluster, if (is.finite(bic)) paste0(", BIC ", format(round(bic, 2), nsmall = 2))))
  }
}

# Whether the two best BICs of a sequence's runs lie within `agree` (a BIC
# that is not a number counts as minus infinity): the rule by which the
# native sequence stops.
runs_agree <- function(bics, agree) {
  if (length(bics) < 2L) return(FALSE)
  b <- sort(score(bics), decreasing = TRUE)
  is.finite(b[2]) && b[1] - b[2] <= agree
}

# One run's trace for verbose = TRUE: its K, its kind and start, and the BIC
# after its chain (or fit) and after every later stage, from the core's
# history of the run.
run_trace <- function(task, result) {
  searched <- task$nb_iter_stop > 0L
  start <- task[["start_kind", exact = TRUE]]
  from <- if (!searched) "" else switch(if (is.null(start)) "sigma_init" else start,
                                         sigma_init = " from sigma_init", informed = " from the informed start",
                                         `best so far` = " from the best structure so far", "")
  h <- result$history
  stage <- h$stage
  if (!searched) stage[stage == "chain"] <- "fit"
  stage[stage == "merge_split"] <- "merge and split"
  stage[stage == "paths"] <- "correspondences"
  stage[stage == "group"] <- "several variables"
  stage[stage == "polished"] <- "moves judged polished"
  # A stage and its BIC stay on one line (\001 holds their spaces).
  steps <- gsub(" ", "\001", paste0(stage, " ", format(round(h$bic, 2), nsmall = 2, trim = TRUE)), fixed = TRUE)
  head <- paste0("K = ", task$nbcluster, ", ", if (searched) "searched" else "independence", " run ", task$run,
                 from, ": BIC after ")
  lines <- strwrap(paste0(head, paste(steps, collapse = ", ")), width = max(40L, getOption("width", 80L)),
                   exdent = 4L)
  gsub("\001", " ", paste(lines, collapse = "\n"), fixed = TRUE)
}

# Text of the progress line (kept apart from the drawing so that it can be
# checked on its own); `left`: the seconds left, NA for no estimate.
progress_text <- function(done, planned, nbcluster, best_bic, left = NA_real_) {
  paste0("zelkora: ", done, "/", planned, " runs",
         if (!is.na(nbcluster)) paste0(", K = ", nbcluster) else "",
         if (is.finite(best_bic)) paste0(", best BIC ", format(round(best_bic, 2), nsmall = 2)) else "",
         if (is.finite(left)) paste0(", about ", format_seconds(left), " left") else "")
}

format_seconds <- function(s) {
  if (s < 60) return(paste0(ceiling(s), " s"))
  if (s < 3600) return(paste0(ceiling(s / 60), " min"))
  sprintf("%.1f h", s / 3600)
}

# zelkora's own line; `plan`: run_plan_table() of the analysis.
progress_handler <- function(plan) {
  reporter <- local({
    start <- NULL
    left <- plan
    made <- data.frame(kind = character(0), nbcluster = integer(0), units = integer(0), seconds = numeric(0),
                       stringsAsFactors = FALSE)
    best <- -Inf
    last_K <- NA_integer_
    drawn <- 0L
    after <- getOption("Zelkora.progress_after", 2)
    erase <- function() {
      if (drawn > 0L) cat("\r", strrep(" ", drawn), "\r", sep = "", file = stderr())
      drawn <<- 0L
    }
    draw <- function() {
      if (is.null(start)) return(invisible())
      elapsed <- as.double(difftime(Sys.time(), start, units = "secs"))
      if (elapsed < after) return(invisible())
      txt <- progress_text(nrow(made), nrow(made) + sum(left$runs), last_K, best, time_left(elapsed, made, left))
      width <- max(20L, getOption("width", 80L) - 1L)
      if (nchar(txt) > width) txt <- substr(txt, 1L, width)
      cat("\r", formatC(txt, width = -max(drawn, nchar(txt))), sep = "", file = stderr())
      drawn <<- max(drawn, nchar(txt))
    }
    list(
      initiate = function(config, state, progression, ...) {
        start <<- Sys.time()
        left <<- plan
        made <<- made[0, ]
        best <<- -Inf
        drawn <<- 0L
      },
      update = function(config, state, progression, ...) {
        if (is.null(start)) start <<- Sys.time()
        if (progression$amount == 0 || is.null(progression$kind)) return(invisible())
        K <- progression$nbcluster
        i <- which(left$kind == progression$kind & left$nbcluster == K)
        left$runs[i] <<- max(0L, left$runs[i] - 1L - progression$dropped)
        made[nrow(made) + 1L, ] <<- list(progression$kind, K, progression$work,
                                         if (is.finite(progression$seconds)) progression$seconds else 0)
        last_K <<- K
        b <- progression$bic
        if (!is.null(b) && is.finite(b) && b > best) best <<- b
        draw()
      },
      # Around a message or a warning printed while the runs go on, and on
      # an interrupt, the line is erased (and drawn again after a message).
      hide = function(...) erase(),
      unhide = function(...) draw(),
      interrupt = function(...) erase(),
      finish = function(config, state, progression, ...) {
        erase()
        start <<- NULL
      })
  })
  progressr::make_progression_handler("zelkora", reporter, enable = TRUE, target = "terminal")
}

`%||%` <- function(x, y) if (is.null(x)) y else x
