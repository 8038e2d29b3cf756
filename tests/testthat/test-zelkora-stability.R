# Bootstrap refits of a fit and how often the variables of its blocks stay
# together.

test_that("a block of the data stays together over the refits, and the tables agree with each other", {
  x <- zk_pair_data(600, 3)
  fit <- suppressMessages(zelkora(x, 2, seed = 1, nb_restart = 1))
  st <- stability(fit, B = 6, seed = 2, nb_restart = 1)
  expect_s3_class(st, "zelkora_stability")
  expect_identical(st$B, 6L)
  # The pair that depends on each other in one class of the data.
  expect_identical(nrow(st$blocks), 1L)
  expect_gte(st$blocks$share, 0.8)
  # Every pair of a block of the fit is listed, and a block's share is the
  # mean of its pairs' shares; shares are counts out of B.
  in_fit <- st$pairs[st$pairs$in_fit, ]
  expect_identical(nrow(in_fit), 1L)
  expect_equal(st$blocks$share, mean(in_fit$share))
  expect_true(all(abs(st$pairs$share * 6 - round(st$pairs$share * 6)) < 1e-12))
  expect_true(all(st$pairs$share > 0 | st$pairs$in_fit))
  # The same seed gives the same result, and R's generator is left as it was.
  set.seed(5)
  before <- .Random.seed
  expect_identical(stability(fit, B = 6, seed = 2, nb_restart = 1), st)
  expect_identical(.Random.seed, before)
  # summary() shows the table when given it.
  out <- capture.output(print(summary(fit, stability = st)))
  expect_true(any(grepl("Stability of the blocks over 6 bootstrap refits", out, fixed = TRUE)))
  expect_true(any(grepl("together in [0-9]+% of the refits", out)))
})

test_that("the classes of a refit are matched to the fit's, whatever their order", {
  set.seed(1)
  p <- diag(4)[sample.int(4, 40, replace = TRUE), ]
  p <- 0.9 * p + 0.025
  for (perm in list(1:4, c(2, 1, 4, 3), c(4, 3, 2, 1), c(3, 1, 4, 2)))
    expect_identical(Zelkora:::matched_classes(p, p[, order(perm)], rep(1, 40)), as.integer(perm), info = toString(perm))
  # Beyond seven classes the matching is greedy; it still finds a clear one.
  q <- diag(9)[rep(1:9, 3), ]
  perm <- c(5, 9, 1, 2, 8, 3, 4, 7, 6)
  expect_identical(Zelkora:::matched_classes(q, q[, order(perm)], rep(1, 27)), as.integer(perm))
})

test_that("stability() and summary() refuse what they cannot use", {
  fit <- suppressMessages(zelkora(carcinoma, 1, nb_iter_stop = 2, nb_restart = 0, seed = 1))
  for (B in list(0, 2.5, NA, "a", 1:2))
    expect_error(stability(fit, B = B), "B must be a whole number of refits", info = format(B))
  expect_error(summary(fit, stability = list()), "stability must be the result of stability()", fixed = TRUE)
  lv <- suppressMessages(zelkora(data.frame(a = factor(c(1, NA, 2, 1)), b = factor(c(1, 2, NA, 2))), 1,
                                 missing = "level", nb_iter_stop = 0, seed = 1))
  expect_error(stability(lv, B = 2), "missing = \"level\"", fixed = TRUE)
})
