# A stop of a long search, wherever it comes, never takes R down: a user
# interrupt (Ctrl-C, SIGINT) or a time limit (setTimeLimit(), and so
# R.utils::withTimeout()) stops every thread and worker within a second,
# reaches R as an interrupt condition or as the time limit's error, and the
# same session fits again afterwards. Each case runs in a fresh process,
# since a crash would take the test session with it.

# Data with four classes of dependent variables, n rows of d variables, and
# `long`, the settings of a search that takes some seconds on them (the
# default analysis ends in about a second).
stop_data_code <- function(n, d) sprintf(
  "long <- zelkora_control(nb_restart = 5, nb_iter_stop = 50, patience_work = 0)
   set.seed(1); cl <- sample(4, %d, TRUE)
   X <- as.data.frame(lapply(1:%d, function(j)
     factor(ifelse(runif(%d) < .5, (cl + j %%/%% 3) %%%% 4 + 1, sample(4, %d, TRUE)))))
   names(X) <- paste0('v', 1:%d)", n, d, n, n, d)

interrupt_child <- function(call_code, plan_code = "NULL", data_code = NULL) {
  callr::r_bg(function(call_code, plan_code, data_code) {
    library(Zelkora)
    eval(parse(text = plan_code))
    set.seed(3)
    x <- matrix(sample.int(4, 400 * 8, replace = TRUE), 400, 8)
    df <- as.data.frame(lapply(as.data.frame(x), factor))
    if (!is.null(data_code)) eval(parse(text = data_code))
    cat("searching\n")
    started <- Sys.time()
    outcome <- tryCatch({
      # try() lets an interrupt through; a search that ends with an error
      # would be caught here as a "try-error".
      r <- try(eval(parse(text = call_code)), silent = TRUE)
      if (inherits(r, "try-error")) paste("error:", conditionMessage(attr(r, "condition")))
      else "no condition: the search ended by itself"
    }, interrupt = function(e) "interrupt")
    stopped <- Sys.time()
    cat("after the call\n")
    cpu_before <- proc.time()[["user.self"]]
    Sys.sleep(1)
    # No thread of the interrupted call is still computing.
    idle_cpu <- proc.time()[["user.self"]] - cpu_before
    again <- zelkora(df[1:60, 1:3], nbcluster = 1:2, nb_iter_stop = 2, nb_restart = 0, seed = 1)
    cat("still alive\n")
    list(outcome = outcome, elapsed = as.numeric(difftime(stopped, started, units = "secs")),
         idle_cpu = idle_cpu, again = class(again))
  }, args = list(call_code = call_code, plan_code = plan_code, data_code = data_code), stdout = "|",
  stderr = "|")
}

# Interrupts the child `delay` seconds into its search; the child's result.
interrupt_after <- function(child, delay, name) {
  output <- character(0)
  deadline <- Sys.time() + 60
  while (!any(output == "searching") && child$is_alive() && Sys.time() < deadline) {
    child$poll_io(1000)
    output <- c(output, child$read_output_lines())
  }
  expect_true("searching" %in% output, label = name)
  Sys.sleep(delay)
  expect_true(child$is_alive(), label = name)  # the search is still running
  interrupted_at <- Sys.time()
  child$interrupt()
  while (!any(output == "after the call") && child$is_alive() && Sys.time() < interrupted_at + 30) {
    child$poll_io(100)
    output <- c(output, child$read_output_lines())
  }
  stop_delay <- as.numeric(difftime(Sys.time(), interrupted_at, units = "secs"))
  child$wait(30000)
  expect_false(child$is_alive(), label = name)
  expect_identical(child$get_exit_status(), 0L, label = name)
  expect_lt(stop_delay, 1.5)
  result <- child$get_result()
  output <- c(output, child$read_all_output_lines())
  expect_true(all(c("after the call", "still alive") %in% output), label = name)
  result
}

interrupt_cases <- list(
  sequential = list(call = ".Call('RUVivudazodiz_seeded', x, rep(4, 8), 3L, rep(0, 8), 0L, 1e6, 1L, PACKAGE = 'Zelkora')"),
  threads = list(call = "zelkora(df, nbcluster = 2:5, nb_iter_stop = 1e6, control = zelkora_control(patience_work = 0), threads = 4)"),
  multisession = list(call = "zelkora(df, nbcluster = 2:5, nb_iter_stop = 1e6, control = zelkora_control(patience_work = 0), threads = 2)",
                      plan = "future::plan('multisession', workers = 2)"),
  cluster = list(call = "zelkora(df, nbcluster = 2:5, nb_iter_stop = 1e6, control = zelkora_control(patience_work = 0), threads = 2)",
                 plan = "future::plan(future::cluster, workers = 2)")
)

test_that("an interrupt stops a long search and reaches R as an interrupt; R goes on", {
  skip_on_os("windows")
  skip_if_not_installed("callr")
  for (name in names(interrupt_cases)) {
    case <- interrupt_cases[[name]]
    if (!is.null(case$plan)) skip_if_not_installed("future")
    child <- interrupt_child(case$call, if (is.null(case$plan)) "NULL" else case$plan)
    on.exit(if (child$is_alive()) child$kill(), add = TRUE)
    result <- interrupt_after(child, 1.5, name)
    expect_identical(result$outcome, "interrupt", label = name)
    expect_gt(result$elapsed, 1)
    expect_lt(result$idle_cpu, 0.3, label = name)
    expect_identical(result$again, "zelkora", label = name)
  }
})

test_that("an interrupt at any moment of a fit on 8 threads never crashes R", {
  skip_on_os("windows")
  skip_if_not_installed("callr")
  # Early (the latent class runs), then inside the searched runs of every
  # K: their chains, climbs, moves and merges run side by side.
  for (delay in c(0.3, 1, 2.5, 4)) {
    name <- paste0("SIGINT after ", delay, " s")
    child <- interrupt_child("zelkora(X, nbcluster = 1:6, threads = 8, seed = 1, progress = FALSE, control = long)",
                             data_code = stop_data_code(3000, 60))
    on.exit(if (child$is_alive()) child$kill(), add = TRUE)
    result <- interrupt_after(child, delay, name)
    expect_identical(result$outcome, "interrupt", label = name)
    expect_lt(result$idle_cpu, 0.3, label = name)
    expect_identical(result$again, "zelkora", label = name)
  }
})

test_that("a time limit stops a fit on threads with its error and R fits again", {
  skip_on_os("windows")
  skip_if_not_installed("callr")
  limited <- function(limit, data_code) {
    library(Zelkora)
    eval(parse(text = data_code))
    r <- {
      setTimeLimit(elapsed = limit, transient = TRUE)
      try(zelkora(X, nbcluster = 1:6, threads = 4, seed = 1, progress = FALSE, control = long), silent = TRUE)
    }
    setTimeLimit()
    msg <- if (inherits(r, "try-error")) conditionMessage(attr(r, "condition")) else "ended by itself"
    again <- zelkora(X[1:100, 1:5], nbcluster = 1:2, threads = 4, seed = 1, progress = FALSE)
    list(msg = msg, again = class(again), K = again$nbcluster)
  }
  for (limit in c(1, 1.5, 2, 2.5)) {
    # A crash of the child would be an error of callr here.
    res <- callr::r(limited, args = list(limit = limit, data_code = stop_data_code(800, 20)), timeout = 120)
    expect_match(res$msg, "reached elapsed time limit", label = paste(limit, "s"))
    expect_identical(res$again, "zelkora", label = paste(limit, "s"))
  }
})

test_that("under a cluster plan a stop ends the workers' runs and the next fit finds them free", {
  skip_on_os("windows")
  skip_if_not(file.exists("/proc/self/stat"), "needs /proc to read the workers' CPU time")
  skip_if_not_installed("callr")
  skip_if_not_installed("future")
  stopped <- function(data_code) {
    library(Zelkora)
    future::plan(future::cluster, workers = 2)
    on.exit(future::plan(future::sequential))
    # One future on each worker, for their process ids.
    fs <- lapply(1:2, function(i) future::future({Sys.sleep(1); Sys.getpid()}))
    pids <- vapply(fs, future::value, integer(1))
    # CPU seconds of the workers; a worker that has ended (the workers are
    # started anew when a stop cut an exchange with one) counts none.
    ticks <- function(p) {
      f <- tryCatch(scan(sprintf("/proc/%d/stat", p), what = "", quiet = TRUE), error = function(e) NULL,
                    warning = function(w) NULL)
      if (is.null(f)) NA_real_ else sum(as.numeric(f[14:15]))
    }
    cpu <- function() vapply(pids, ticks, 0) / 100
    eval(parse(text = data_code))
    small <- X[1:100, 1:4]
    usual <- system.time(zelkora(small, 1:2, seed = 1, progress = FALSE))[["elapsed"]]
    r <- suppressMessages({
      setTimeLimit(elapsed = 2, transient = TRUE)
      try(zelkora(X, nbcluster = 1:6, threads = 2, seed = 1, progress = FALSE, control = long), silent = TRUE)
    })
    setTimeLimit()
    Sys.sleep(2)
    before <- cpu()
    Sys.sleep(1)
    busy <- sum(cpu() - before, na.rm = TRUE)
    after <- system.time(again <- zelkora(small, 1:2, seed = 1, progress = FALSE))[["elapsed"]]
    list(stopped = inherits(r, "try-error"), distinct = length(unique(pids)), busy = busy, usual = usual,
         after = after, again = class(again))
  }
  res <- callr::r(stopped, args = list(data_code = stop_data_code(800, 20)), timeout = 180)
  expect_true(res$stopped)
  expect_identical(res$distinct, 2L)
  expect_lt(res$busy, 0.2)
  expect_identical(res$again, "zelkora")
  expect_lt(res$after, res$usual + 2)
})
