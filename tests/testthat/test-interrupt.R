# A user interrupt (Ctrl-C, SIGINT) stops a long search within a second,
# sequentially, on threads and under a multisession plan: it reaches R as an
# interrupt condition (not an error that try() would swallow), no thread or
# worker keeps running, and the same session fits again afterwards.

interrupt_child <- function(call_code, plan_code = "NULL") {
  callr::r_bg(function(call_code, plan_code) {
    library(Zelkora)
    eval(parse(text = plan_code))
    set.seed(3)
    x <- matrix(sample.int(4, 400 * 8, replace = TRUE), 400, 8)
    df <- as.data.frame(lapply(as.data.frame(x), factor))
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
  }, args = list(call_code = call_code, plan_code = plan_code), stdout = "|", stderr = "|")
}

interrupt_cases <- list(
  sequential = list(call = ".Call('RUVivudazodiz_seeded', x, rep(4, 8), 3L, rep(0, 8), 0L, 1e6, 1L, PACKAGE = 'Zelkora')"),
  threads = list(call = "zelkora(df, nbcluster = 2:5, nb_iter_stop = 1e6, threads = 4)"),
  multisession = list(call = "zelkora(df, nbcluster = 2:5, nb_iter_stop = 1e6, threads = 2)",
                      plan = "if (requireNamespace('future.apply', quietly = TRUE)) future::plan('multisession', workers = 2)")
)

test_that("an interrupt stops a long search and reaches R as an interrupt; R goes on", {
  skip_on_os("windows")
  skip_if_not_installed("callr")
  for (name in names(interrupt_cases)) {
    case <- interrupt_cases[[name]]
    if (name == "multisession") skip_if_not_installed("future.apply")
    child <- interrupt_child(case$call, if (is.null(case$plan)) "NULL" else case$plan)
    on.exit(if (child$is_alive()) child$kill(), add = TRUE)
    output <- character(0)
    deadline <- Sys.time() + 60
    while (!any(output == "searching") && child$is_alive() && Sys.time() < deadline) {
      child$poll_io(1000)
      output <- c(output, child$read_output_lines())
    }
    expect_true("searching" %in% output, label = name)
    Sys.sleep(1.5)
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
    expect_lt(stop_delay, 1.5)

    result <- child$get_result()
    output <- c(output, child$read_all_output_lines())
    expect_identical(result$outcome, "interrupt", label = name)
    expect_gt(result$elapsed, 1)
    expect_lt(result$idle_cpu, 0.3, label = name)
    expect_identical(result$again, "zelkora", label = name)
    expect_true(all(c("after the call", "still alive") %in% output), label = name)
  }
})
