# The settings of zelkora() gathered by zelkora_control(): the same fits as
# the arguments they stand for, the climb's budget, the climb on local
# scores, and refused settings.

no_call <- function(fit) fit[names(fit) != "call"]

test_that("zelkora_control() holds the defaults of zelkora(), and passing them changes nothing", {
  f <- formals(zelkora)
  ctl <- zelkora_control()
  for (n in c("nb_restart", "nb_iter_stop", "polish_tol", "polish_maxit"))
    expect_equal(ctl[[n]], eval(f[[n]]), info = n)
  x <- zk_pair_data(300, 2)
  plain <- zelkora(x, 1:2, seed = 3, threads = 2)
  spelled <- zelkora(x, 1:2, seed = 3, threads = 2,
                     control = zelkora_control(nb_restart = 3, nb_iter_stop = 10, polish_tol = 1e-6,
                                               polish_maxit = 1000, refine = 0.5, local_moves = "after",
                                               local_partners = 3, patience_work = 4e6, polished_moves = 6,
                                               polished_work = 2e5))
  expect_identical(no_call(spelled), no_call(plain))
})

test_that("settings in control give the fit of the same arguments, and the climb keeps to its budget", {
  x <- zk_pair_data(600, 3)
  by_args <- zelkora(x, 1:2, nb_restart = 1, nb_iter_stop = 3, polish_tol = 1e-4, polish_maxit = 50,
                     seed = 4, threads = 2)
  ctl <- zelkora_control(nb_restart = 1, nb_iter_stop = 3, polish_tol = 1e-4, polish_maxit = 50)
  expect_identical(no_call(zelkora(x, 1:2, seed = 4, threads = 2, control = ctl)), no_call(by_args))
  # Split between the two places, or given in both with the same value.
  split <- zelkora(x, 1:2, nb_restart = 1, nb_iter_stop = 3, seed = 4, threads = 2,
                   control = zelkora_control(nb_iter_stop = 3, polish_tol = 1e-4, polish_maxit = 50))
  expect_identical(no_call(split), no_call(by_args))

  # A chain of one iteration cannot group the dependent pair; only the
  # climb after it can, and with a budget of 0 it tries nothing.
  searched_bic <- function(refine) {
    f <- zelkora(x, 2, nb_restart = 0, nb_iter_stop = 1, seed = 5, threads = 2,
                 control = zelkora_control(refine = refine, local_moves = "none"))
    f$criteria$search_bic[f$criteria$structure == "searched"]
  }
  expect_gt(searched_bic(200), searched_bic(0) + 50)
})

test_that("the climb on local scores groups the dependent pair, the same on any number of threads", {
  x <- zk_pair_data(600, 3)
  fit <- function(threads, local)
    zelkora(x, 2, nb_restart = 0, nb_iter_stop = 1, seed = 5, threads = threads,
            control = zelkora_control(local_moves = local, refine = 0))
  searched_bic <- function(f) f$criteria$search_bic[f$criteria$structure == "searched"]
  one <- fit(1, TRUE)
  # With refine = 0 the default search cannot group the pair after one
  # iteration; the local climb has no budget and does.
  expect_gt(searched_bic(one), searched_bic(fit(2, FALSE)) + 50)
  expect_identical(no_call(fit(2, TRUE)), no_call(one))
})

test_that("conflicting and malformed settings are refused with a message naming them", {
  small <- data.frame(a = factor(c("p", "q", "p", "q", "p")), b = c(1L, 2L, 2L, 1L, 1L))
  cases <- list(
    list(quote(zelkora(small, 1, nb_iter_stop = 3, control = zelkora_control(nb_iter_stop = 4))),
         "nb_iter_stop is given both to zelkora\\(\\) \\(3\\) and in control \\(4\\); give it once"),
    list(quote(zelkora(small, 1, polish_tol = 1e-3, control = zelkora_control(polish_tol = 1e-4))),
         "polish_tol is given both to zelkora\\(\\)"),
    list(quote(zelkora(small, 1, control = list(nb_iter_stop = 3))),
         "control must be NULL or made by zelkora_control\\(\\)"),
    list(quote(zelkora_control(refine = -1)), "refine must be one number from 0 to 1e6, not -1"),
    list(quote(zelkora_control(refine = NA)), "refine must be one number from 0 to 1e6"),
    list(quote(zelkora_control(refine = "1")), "refine must be one number from 0 to 1e6"),
    list(quote(zelkora_control(polish_tol = 0)), "polish_tol must be one positive number"),
    list(quote(zelkora_control(nb_restart = 1.5)), "nb_restart must be one whole number"),
    list(quote(zelkora_control(polish_maxit = -1)), "polish_maxit must be one whole number"),
    list(quote(zelkora_control(local_moves = NA)), "local_moves must be one of \"after\", \"instead\" or \"none\", not NA"),
    list(quote(zelkora_control(local_moves = 1)), "local_moves must be one of"),
    list(quote(zelkora_control(local_moves = "before")), "local_moves must be one of"),
    list(quote(zelkora_control(patience_work = -1)), "patience_work must be one number from 0 up, not -1"),
    list(quote(zelkora_control(patience_work = Inf)), "patience_work must be one number from 0 up"),
    list(quote(zelkora_control(local_partners = -1)), "local_partners must be one whole number"),
    list(quote(zelkora_control(polished_moves = 2.5)), "polished_moves must be one whole number"),
    list(quote(zelkora_control(polished_work = NA)), "polished_work must be one number from 0 up, not NA")
  )
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(err, "zelkora_error_argument")
    expect_match(conditionMessage(err), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("zelkora_control() and its help hold the settings of the core, every one of them", {
  def <- .Call("zelkora_options", PACKAGE = "Zelkora")
  ctl <- zelkora_control()
  ctl$local_moves <- Zelkora:::local_moves_code(ctl$local_moves)
  for (n in names(ctl)) expect_identical(as.double(ctl[[n]]), as.double(def[[n]]), info = n)
  # The settings zelkora_control() does not set are stated in its help, each
  # with the core's value; a setting of the core that is in neither place
  # fails here.
  said <- c(starts = "best of %s fresh starts", merge_splits = "tries up to %s merges",
            rounds_of_groups = "at most %s rounds of moves of several variables",
            redraws_of_groups = "drawn anew %s times", rounds_of_paths = "at most %s rounds of steps on the",
            path_iterations = "then %s more EM iterations", agree = "agree within %s in BIC",
            link = "Cramer's V is at least %s", most = "blocks of at most %s variables")
  expect_setequal(names(def), c(names(ctl), names(said)))
  rd <- tools::Rd_db("Zelkora", lib.loc = dirname(system.file(package = "Zelkora")))[["zelkora_control.Rd"]]
  text <- gsub("\\s+", " ", paste(utils::capture.output(tools::Rd2txt(rd)), collapse = " "))
  for (n in names(said))
    expect_true(grepl(sprintf(said[[n]], format(def[[n]])), text, fixed = TRUE), info = n)
})

test_that("the fixed restarts keep their defaults of 5 runs and patience 50 unless given", {
  x <- zk_pair_data(200, 2)
  plain <- zelkora(x, 1:2, seed = 2, threads = 2, search = "restarts")
  spelled <- zelkora(x, 1:2, seed = 2, threads = 2, search = "restarts", nb_restart = 5, nb_iter_stop = 50)
  expect_identical(no_call(plain), no_call(spelled))
  expect_identical(nrow(plain$criteria), 2L * 2L * 6L)
  # Given in control, the setting holds for the restarts too.
  short <- zelkora(x, 1:2, seed = 2, threads = 2, search = "restarts", control = zelkora_control(nb_restart = 1))
  expect_identical(nrow(short$criteria), 2L * 2L * 2L)
})
