# Checking and conversion of what users pass to zelkora().

small <- data.frame(a = factor(c("p", "q", "p", "q", "p")), b = c(1L, 2L, 2L, 1L, 1L),
                    c = c(TRUE, FALSE, TRUE, TRUE, FALSE))

test_that("every malformed argument is rejected with a message naming it", {
  with_na <- small
  with_na$a[2] <- NA
  with_na$b[c(1, 3)] <- NA
  all_na <- small
  all_na$c <- NA
  dup <- as.matrix(data.frame(x = c(1, 2), y = c(2, 1)))
  colnames(dup) <- c("x", "x")
  cases <- list(
    list(list(data = 1:5), "data must be a data frame or a matrix"),
    list(list(data = list(a = 1:3)), "data must be a data frame or a matrix"),
    list(list(data = small[, 0]), "data has no columns"),
    list(list(data = small[0, ]), "data has no rows"),
    list(list(data = transform(small, b = b + 0.5)), "column 'b' is numeric with non-integer values"),
    list(list(data = transform(small, b = c(1, 2, Inf, 1, 2))), "column 'b' is numeric with non-integer"),
    list(list(data = transform(small, b = Sys.Date() + 1:5)), "column 'b' is of class \"Date\""),
    list(list(data = local({m <- small; m$b <- cbind(1:5, 1:5); m})), "column 'b' is not a plain vector"),
    list(list(data = all_na), "column 'c' holds only missing values"),
    list(list(data = all_na, missing = "level"), "column 'c' holds only missing values"),
    list(list(data = with_na, missing = "fail"), "missing values: 'a' \\(1\\), 'b' \\(2\\)"),
    list(list(data = dup), "column names must be distinct; repeated: 'x'"),
    list(list(data = small, missing = "drop"), "missing must be one of \"marginal\", \"fail\", \"level\""),
    list(list(data = small, missing = c("fail", "level", "x")), "missing must be one of"),
    list(list(data = small, drop_unused_levels = NA), "drop_unused_levels must be TRUE or FALSE"),
    list(list(data = small, progress = "yes"), "progress must be NULL, TRUE or FALSE"),
    list(list(data = small, verbose = NA), "verbose must be TRUE or FALSE"),
    list(list(data = small, verbose = c(TRUE, FALSE)), "verbose must be TRUE or FALSE"),
    list(list(data = small, nbcluster = 0), "nbcluster must hold positive whole numbers"),
    list(list(data = small, nbcluster = 1.5), "nbcluster must hold positive whole numbers"),
    list(list(data = small, nbcluster = c(1, NA)), "nbcluster must hold positive whole numbers"),
    list(list(data = small, nbcluster = "2"), "nbcluster must hold positive whole numbers"),
    list(list(data = small, nbcluster = integer(0)), "nbcluster must hold positive whole numbers"),
    list(list(data = small, nbcluster = 6), "nbcluster: 6 classes asked but data has only 5 rows"),
    list(list(data = small, nb_restart = -1), "nb_restart must be one whole number"),
    list(list(data = small, nb_restart = 0.5), "nb_restart must be one whole number"),
    list(list(data = small, nb_restart = c(1, 2)), "nb_restart must be one whole number"),
    list(list(data = small, nb_iter_stop = "10"), "nb_iter_stop must be one whole number"),
    list(list(data = small, nb_iter_stop = NA), "nb_iter_stop must be one whole number"),
    list(list(data = small, sigma_init = c(0, 1)), "sigma_init has length 2 but data has 3 variables"),
    list(list(data = small, sigma_init = c(0, NA, 1)), "sigma_init holds missing values"),
    list(list(data = small, sigma_init = c(0, 1.5, 1)), "sigma_init: numeric block labels must be whole"),
    list(list(data = small, sigma_init = c(a = 0, b = 0, z = 1)), "sigma_init: its names must be the variables"),
    list(list(data = small, seed = "x"), "seed must be NULL or one whole number"),
    list(list(data = small, seed = 2.5), "seed must be NULL or one whole number"),
    list(list(data = small, nb_iter_stop = 1e10), "nb_iter_stop must be one whole number"),
    list(list(data = small, polish = NA), "polish must be TRUE or FALSE"),
    list(list(data = small, polish = "yes"), "polish must be TRUE or FALSE"),
    list(list(data = small, polish_tol = 0), "polish_tol must be one positive number"),
    list(list(data = small, polish_tol = NA_real_), "polish_tol must be one positive number"),
    list(list(data = small, polish_maxit = -3), "polish_maxit must be one whole number")
  )
  for (case in cases) {
    args <- c(case[[1]], list(nbcluster = 1, nb_iter_stop = 1))[unique(c(names(case[[1]]), "nbcluster", "nb_iter_stop"))]
    expect_error(do.call(zelkora, args), case[[2]], info = case[[2]])
  }
  # The message names the call's argument, not the internal helper.
  err <- tryCatch(zelkora(small, nbcluster = 0), error = identity)
  expect_null(conditionCall(err))
})

test_that("one data set gives the same fit whatever form its variables take", {
  set.seed(5)
  n <- 120
  codes <- cbind(sample.int(2, n, TRUE), sample.int(3, n, TRUE), sample.int(2, n, TRUE))
  codes[1:40, 2] <- ifelse(codes[1:40, 1] == 1, 3L, 1L)
  forms <- list(
    matrix = codes,
    integer = as.data.frame(codes),
    double = as.data.frame(codes * 1),
    factor = data.frame(V1 = factor(codes[, 1]), V2 = factor(codes[, 2]), V3 = factor(codes[, 3])),
    character = data.frame(V1 = c("a", "b")[codes[, 1]], V2 = c("a", "b", "c")[codes[, 2]],
                           V3 = c("n", "y")[codes[, 3]], stringsAsFactors = FALSE),
    logical = data.frame(V1 = codes[, 1] == 2, V2 = c("a", "b", "c")[codes[, 2]], V3 = codes[, 3] == 2)
  )
  fits <- lapply(forms, zelkora, nbcluster = 1:2, nb_iter_stop = 5, seed = 9)
  for (nm in names(fits)) {
    expect_equal(fits[[nm]]$criteria$bic, fits$matrix$criteria$bic, info = nm)
    expect_identical(fits[[nm]]$sigma, fits$matrix$sigma, info = nm)
    expect_identical(unname(lengths(fits[[nm]]$levels)), c(2L, 3L, 2L), info = nm)
  }
  expect_identical(fits$logical$levels$V1, c("FALSE", "TRUE"))
  expect_identical(fits$character$levels$V3, c("n", "y"))
})

test_that("a factor keeps its level order, and its unused levels when asked", {
  x <- data.frame(a = factor(c("lo", "hi", "hi", "lo", "hi", "hi"), levels = c("hi", "lo", "none")),
                  b = factor(c("u", "v", "u", "u", "v", "v")))
  fit <- zelkora(x, nbcluster = 1, nb_iter_stop = 0, seed = 1, drop_unused_levels = FALSE)
  expect_identical(fit$levels$a, c("hi", "lo", "none"))
  alpha <- fit$blocks[[1]][[1]]$alpha$a
  expect_identical(names(alpha), c("hi", "lo", "none"))
  # One class, every variable alone: the probabilities are the frequencies.
  expect_equal(unname(alpha), c(4, 2, 0) / 6, tolerance = 1e-6)
})

test_that("missing = \"level\" makes a missing value a level of its own", {
  x <- data.frame(a = c("p", NA, "q", "p", NA, "p", "q", "q"),
                  b = c("u", "v", "u", "v", "u", "u", "v", "u"), stringsAsFactors = FALSE)
  fit <- zelkora(x, nbcluster = 1, nb_iter_stop = 0, missing = "level", seed = 1)
  expect_identical(fit$levels$a, c("p", "q", NA))
  expect_identical(fit$levels$b, c("u", "v"))
  expect_equal(unname(fit$blocks[[1]][[1]]$alpha$a), c(3, 3, 2) / 8, tolerance = 1e-6)
  expect_identical(predict(fit, data.frame(a = NA_character_, b = "u")), 1L)
  sim <- simulate(fit, nsim = 400, seed = 3)
  expect_identical(levels(sim$a), c("p", "q"))
  expect_equal(mean(is.na(sim$a)), 2 / 8, tolerance = 0.25)
})

test_that("sigma_init is read in the user's column order or by name", {
  set.seed(2)
  n <- 80
  x <- data.frame(x2 = factor(sample(c("a", "b"), n, TRUE)), y3 = factor(sample(c("a", "b", "c"), n, TRUE)),
                  z4 = factor(sample(c("a", "b", "c", "d"), n, TRUE)))
  # With no search the searched runs fit the initial structure itself, whose
  # parameter count tells which variables were paired: {z4, x2} + {y3} has
  # (3 + 1) + (4 - 1) + 2 = 9; {z4, y3} + {x2} would have 10 and
  # {y3, x2} + {z4} 8.
  for (s in list(c(0, 1, 0), c(x2 = 5, z4 = 5, y3 = 2), c("g", "h", "g"))) {
    fit <- suppressMessages(zelkora(x, nbcluster = 1, nb_iter_stop = 0, sigma_init = s, nb_restart = 0, seed = 4))
    crit <- fit$criteria
    expect_identical(crit$nb_param[crit$structure == "searched"], 9L)
    expect_identical(crit$nb_param[crit$structure == "independence"], 6L)
  }
})

test_that("unused levels are dropped by default, with a message naming them", {
  set.seed(4)
  n <- 200
  x <- zk_pair_data(n, 6)
  noisy <- x
  noisy$noise <- factor(sample(c("l1", "l2"), n, TRUE), levels = paste0("l", 1:40))
  got <- NULL
  fit <- withCallingHandlers(zelkora(noisy, 1:2, nb_iter_stop = 3, nb_restart = 0, seed = 2),
                             message = function(m) {
                               if (inherits(m, "zelkora_message_levels")) got <<- m
                               invokeRestart("muffleMessage")
                             })
  expect_s3_class(got, "zelkora_message")
  expect_match(conditionMessage(got),
               "dropped unused levels of 'noise' \\('l3', 'l4', 'l5', 'l6', 'l7' and 33 more\\)")
  expect_identical(fit$levels$noise, c("l1", "l2"))
  # The same analysis as on the data without those levels, criteria and all.
  clean <- suppressMessages(zelkora(droplevels(noisy), 1:2, nb_iter_stop = 3, nb_restart = 0, seed = 2))
  expect_identical(fit$criteria, clean$criteria)
  kept <- suppressMessages(zelkora(noisy, 1:2, nb_iter_stop = 3, nb_restart = 0, seed = 2,
                                   drop_unused_levels = FALSE))
  expect_identical(kept$levels$noise, levels(noisy$noise))
  # Every unused level of the noise variable is one more parameter per class.
  ind <- kept$criteria$structure == "independence"
  expect_identical(kept$criteria$nb_param[ind] - fit$criteria$nb_param[ind],
                   38L * kept$criteria$nbcluster[ind])
})

test_that("numeric columns with many values and identifier-like columns are warned about", {
  set.seed(8)
  n <- 60
  base <- data.frame(a = factor(sample(c("p", "q"), n, TRUE)), b = sample(1:3, n, TRUE))
  cases <- list(
    list(transform(base, age = sample(18:80, n, TRUE)), "numeric column 'age' \\(\\d+ levels\\)"),
    list(transform(base, id = sprintf("id%03d", seq_len(n))), "column 'id' takes a different value in each of the 60 rows"),
    list(transform(base, id = seq_len(n) * 1000), "column 'id' takes a different value in each of the 60 rows"),
    list(transform(base, u = sample(1:40, n, TRUE), v = sample(1:40, n, TRUE)),
         "numeric columns 'u' \\(\\d+ levels\\), 'v' \\(\\d+ levels\\)"))
  for (case in cases) {
    expect_warning(suppressMessages(zelkora(case[[1]], 1, nb_iter_stop = 0, nb_restart = 0, seed = 1)),
                   case[[2]], class = "zelkora_warning_levels", info = case[[2]])
  }
  # The count in the message is the number of levels of the fit.
  w <- tryCatch(zelkora(cases[[1]][[1]], 1, nb_iter_stop = 0, nb_restart = 0, seed = 1), warning = identity)
  expect_match(conditionMessage(w), paste0("\\(", length(unique(cases[[1]][[1]]$age)), " levels\\)"))
  # Twenty numeric codes, factors with many levels and short data sets pass quietly.
  quiet <- list(transform(base, b = rep_len(1:20, n)),
                transform(base, f = factor(sample(1:45, n, TRUE))),
                data.frame(a = c("x", "y", "z"), b = 1:3))
  for (x in quiet) expect_no_warning(suppressMessages(zelkora(x, 1, nb_iter_stop = 0, nb_restart = 0, seed = 1)))
})

test_that("labels of numbers do not depend on their storage type", {
  set.seed(3)
  n <- 40
  codes <- sample(c(1e5, 2e5, 3e6), n, TRUE)
  as_double <- data.frame(a = codes, b = sample(1:2, n, TRUE))
  as_int <- data.frame(a = as.integer(codes), b = sample(1:2, n, TRUE))
  fd <- zelkora(as_double, 1, nb_iter_stop = 0, nb_restart = 0, seed = 1)
  fi <- zelkora(as_int, 1, nb_iter_stop = 0, nb_restart = 0, seed = 1)
  expect_identical(fd$levels$a, c("100000", "200000", "3000000"))
  expect_identical(fi$levels$a, fd$levels$a)
  new_int <- data.frame(a = c(100000L, 3000000L), b = 1:2)
  new_dbl <- data.frame(a = c(1e5, 3e6), b = c(1, 2))
  expect_identical(predict(fd, new_int, type = "posterior"), predict(fd, new_dbl, type = "posterior"))
  expect_identical(predict(fi, new_dbl), c(1L, 1L))
  # A fraction never matches the level of a whole number.
  expect_error(predict(fd, data.frame(a = 100000.4, b = 1), unseen = "error"), "holds level '100000.4' not seen")
})

test_that("data beyond what the search can draw are refused, naming the limit", {
  # The search draws a variable or a level from 32768 values: a variable
  # or level past them could never be drawn.
  wide <- as.data.frame(matrix(sample(c("a", "b"), 2 * 32769, TRUE), 2), stringsAsFactors = TRUE)
  expect_error(zelkora(wide, 1), "^data has 32769 variables; zelkora\\(\\) searches at most 32768$",
               class = "zelkora_error_argument")
  many <- data.frame(id = factor(seq_len(33000)), b = factor(rep(1:2, 16500)))
  expect_error(suppressWarnings(zelkora(many, 1)),
               "^data: column 'id' has 33000 levels; zelkora\\(\\) searches variables of at most 32768 levels$",
               class = "zelkora_error_argument")
})

test_that("the arguments of other packages get the call that does their job", {
  x <- carcinoma
  peers <- list(
    list(quote(zelkora(x, nclass = 2)), "^zelkora\\(\\) has no argument nclass \\(poLCA's number of classes: use nbcluster"),
    list(quote(zelkora(x, G = 1:3)), "^zelkora\\(\\) has no argument G \\(mclust's numbers of classes: use nbcluster"),
    list(quote(zelkora(x, gvals = 1:3)), "^zelkora\\(\\) has no argument gvals \\(VarSelLCM's numbers of classes: use nbcluster"),
    list(quote(zelkora(x, nrep = 5)), "^zelkora\\(\\) has no argument nrep \\(poLCA's repeated starts: use nb_restart"),
    list(quote(zelkora(x, maxiter = 100)), "^zelkora\\(\\) has no argument maxiter \\(poLCA's EM iterations: use polish_maxit"),
    list(quote(zelkora(x, nbcores = 2)), "^zelkora\\(\\) has no argument nbcores \\(VarSelLCM's cores: use threads\\)$"),
    list(quote(zelkora(x, probs.start = list())), "^zelkora\\(\\) has no argument probs.start \\(poLCA's starting probabilities"),
    list(quote(zelkora(x, bogus = 1)), "^unused argument to zelkora\\(\\): bogus$"))
  for (p in peers) expect_error(eval(p[[1]]), p[[2]], class = "zelkora_error_argument", info = deparse(p[[1]]))
})

test_that("a selected fit at the end of the range, too large or with empty classes is reported", {
  # 30 classes for 118 rows: more free parameters than rows, empty classes.
  expect_warning(expect_warning(
    suppressMessages(zelkora(carcinoma, 30, nb_iter_stop = 0, nb_restart = 0, seed = 1)),
    "^the selected model \\(K = 30\\) has [0-9]+ free parameters for 118 individuals", class = "zelkora_warning_size"),
    "^the selected model \\(K = 30\\) has [0-9]+ classes? holding less than one individual", class = "zelkora_warning_size")
  # Carcinoma's latent class fits: K = 2 is the best of 1:2, K = 3 of 1:5.
  expect_message(fit <- zelkora(carcinoma, 1:2, nb_iter_stop = 0, nb_restart = 0, seed = 1),
                 "^K = 2 is the largest number of classes tried; the BIC may rise further \\(try nbcluster = 1:4\\)",
                 class = "zelkora_message_range")
  shown <- gsub(" +", " ", paste(capture.output(print(fit)), collapse = " "))
  expect_match(shown, "selected among K = 1, 2 (the largest K tried: the BIC may rise further)", fixed = TRUE)
  expect_match(shown, "(larger is better)", fixed = TRUE)
  inside <- zelkora(carcinoma, 1:5, nb_iter_stop = 0, nb_restart = 0, seed = 1)
  expect_identical(inside$nbcluster, 3L)
  expect_no_match(paste(capture.output(print(inside)), collapse = " "), "largest K tried")
})

test_that("a column with a single value is warned about, naming it", {
  x <- carcinoma
  x$same <- factor(rep("yes", nrow(x)))
  expect_warning(suppressMessages(zelkora(x, 1, nb_iter_stop = 0, nb_restart = 0)),
                 "^column 'same' takes a single value: it cannot tell classes apart$",
                 class = "zelkora_warning_constant")
  x$also <- 1L
  expect_warning(suppressMessages(zelkora(x, 1, nb_iter_stop = 0, nb_restart = 0)),
                 "^columns 'same', 'also' take a single value", class = "zelkora_warning_constant")
  expect_no_warning(suppressMessages(zelkora(carcinoma, 1, nb_iter_stop = 0, nb_restart = 0)))
})
