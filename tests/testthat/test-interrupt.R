# A user interrupt (Ctrl-C, SIGINT) stops a long search: the call ends with an
# R error and the R session goes on.

test_that("an interrupt ends a long search with an R error and R goes on", {
  skip_on_os("windows")
  skip_if_not_installed("callr")

  child <- callr::r_bg(function() {
    library(Zelkora)
    set.seed(3)
    x <- matrix(sample.int(4, 400 * 8, replace = TRUE), 400, 8)
    cat("searching\n")
    started <- Sys.time()
    outcome <- tryCatch({
      .Call("RUVivudazodiz_seeded", x, rep(4, 8), 3L, rep(0, 8), 0L, 1e6, 1L, PACKAGE = "Zelkora")
      "no condition: the search ended by itself"
    }, error = function(e) paste("error:", conditionMessage(e)),
    interrupt = function(e) "an interrupt condition outside the search")
    elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
    cat("after the call\n")
    # the package still works in the same session
    again <- .Call("RUVivudazodiz_seeded", x[1:30, 1:3], rep(4, 3), 2L, 0:2, 0L, 2L, 1L, PACKAGE = "Zelkora")
    cat("still alive\n")
    list(outcome = outcome, elapsed = elapsed, again = names(again))
  }, stdout = "|", stderr = "|")
  on.exit(if (child$is_alive()) child$kill(), add = TRUE)

  # wait until the child is about to enter the search
  output <- character(0)
  deadline <- Sys.time() + 60
  while (!any(output == "searching") && child$is_alive() && Sys.time() < deadline) {
    child$poll_io(1000)
    output <- c(output, child$read_output_lines())
  }
  expect_true("searching" %in% output)
  Sys.sleep(1)
  expect_true(child$is_alive())  # the search is still running
  interrupted_at <- Sys.time()
  child$interrupt()
  child$wait(30000)
  stop_delay <- as.numeric(difftime(Sys.time(), interrupted_at, units = "secs"))
  expect_false(child$is_alive())
  expect_lt(stop_delay, 15)

  result <- child$get_result()
  output <- c(output, child$read_all_output_lines())
  expect_identical(result$outcome, "error: the search was interrupted by the user")
  expect_gt(result$elapsed, 0.9)
  expect_identical(result$again, c("sigma", "bic", "likelihood", "probapost", "partition", "nbcluster",
                                   "parameters"))
  expect_true(all(c("after the call", "still alive") %in% output))
})
