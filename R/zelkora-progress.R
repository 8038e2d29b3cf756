# Progress of the runs of zelkora().
#
# Every finished run signals a progressr progression carrying its number of
# classes and its BIC. The signal travels from wherever the run executes
# (this session, or a worker of a future plan, which relays it), and the
# handler below, running in this session, draws one line on the terminal:
# runs done of runs planned, the K of the run just finished, the best BIC so
# far and an estimate of the time left. The line appears only once the
# analysis has lasted `getOption("Zelkora.progress_after", 2)` seconds, so
# short analyses print nothing, and it is erased at the end.

check_progress <- function(progress) {
  if (!is.logical(progress) || length(progress) != 1L || is.na(progress))
    stop_arg("progress must be TRUE or FALSE, not ", show_value(progress))
  progress
}

# Calls `body(tick)` with `tick(task, result)` to be called once per finished
# run; with progress on, inside progressr's handling with the handler below.
with_run_progress <- function(progress, planned, body) {
  if (!progress || planned == 0L) return(body(function(task, result) NULL))
  progressr::with_progress({
    p <- progressr::progressor(steps = planned, enable = TRUE)
    body(function(task, result) {
      bic <- result$bic
      p(amount = 1, nbcluster = as.integer(task$nbcluster),
        bic = if (is.null(bic)) NA_real_ else as.double(bic))
    })
  }, handlers = progress_handler(), enable = TRUE, delay_stdout = FALSE,
     delay_conditions = character(0L))
}

# Text of the progress line (kept apart from the drawing so that it can be
# checked on its own).
progress_text <- function(done, planned, nbcluster, best_bic, elapsed) {
  left <- if (done > 0L && done < planned) elapsed / done * (planned - done) else NA_real_
  paste0("zelkora: ", done, "/", planned, " runs",
         if (!is.na(nbcluster)) paste0(", K = ", nbcluster) else "",
         if (is.finite(best_bic)) paste0(", best BIC ", format(round(best_bic, 2), nsmall = 2)) else "",
         if (!is.na(left)) paste0(", about ", format_seconds(left), " left") else "")
}

format_seconds <- function(s) {
  if (s < 60) return(paste0(ceiling(s), " s"))
  if (s < 3600) return(paste0(ceiling(s / 60), " min"))
  sprintf("%.1f h", s / 3600)
}

progress_handler <- function() {
  reporter <- local({
    start <- NULL
    done <- 0L
    best <- -Inf
    last_K <- NA_integer_
    drawn <- 0L
    after <- getOption("Zelkora.progress_after", 2)
    erase <- function() {
      if (drawn > 0L) cat("\r", strrep(" ", drawn), "\r", sep = "", file = stderr())
      drawn <<- 0L
    }
    draw <- function(planned) {
      if (is.null(start)) return(invisible())
      elapsed <- as.double(difftime(Sys.time(), start, units = "secs"))
      if (elapsed < after) return(invisible())
      txt <- progress_text(done, planned, last_K, best, elapsed)
      width <- max(20L, getOption("width", 80L) - 1L)
      if (nchar(txt) > width) txt <- substr(txt, 1L, width)
      cat("\r", formatC(txt, width = -max(drawn, nchar(txt))), sep = "", file = stderr())
      drawn <<- max(drawn, nchar(txt))
    }
    list(
      initiate = function(config, state, progression, ...) {
        start <<- Sys.time()
        done <<- 0L
        best <<- -Inf
        drawn <<- 0L
      },
      update = function(config, state, progression, ...) {
        if (is.null(start)) start <<- Sys.time()
        if (progression$amount == 0) return(invisible())
        done <<- as.integer(state$step)
        if (!is.null(progression$nbcluster)) last_K <<- progression$nbcluster
        b <- progression$bic
        if (!is.null(b) && is.finite(b) && b > best) best <<- b
        draw(config$max_steps)
      },
      # Around a message or a warning printed while the runs go on, and on
      # an interrupt, the line is erased (and drawn again after a message).
      hide = function(...) erase(),
      unhide = function(config, ...) draw(config$max_steps),
      interrupt = function(...) erase(),
      finish = function(config, state, progression, ...) {
        erase()
        start <<- NULL
      })
  })
  progressr::make_progression_handler("zelkora", reporter, enable = TRUE, target = "terminal")
}
