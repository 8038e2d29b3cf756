# Blocks of one class that put the same individuals on their paths: the
# classes that a one-class fit reads as blocks.

two_groups <- function(n = 50, d = 60, noise = 0.05, seed = 1) {
  set.seed(seed)
  cl <- rep(1:2, each = n / 2)
  x <- matrix(cl, n, d)
  flip <- matrix(stats::runif(n * d) < noise, n)
  x[flip] <- sample(1:2, sum(flip), replace = TRUE)
  list(data = as.data.frame(lapply(as.data.frame(x), factor)), class = cl)
}

test_that("blocks whose paths hold the two groups are found, with the groups of the individuals", {
  g <- two_groups()
  one <- suppressWarnings(zelkora(g$data, 1, sigma_init = rep(1:10, each = 6), nb_iter_stop = 0, seed = 1))
  sp <- shared_paths(one)
  expect_s3_class(sp, "zelkora_shared_paths")
  expect_identical(nrow(sp), 1L)
  expect_identical(sp$class, 1L)
  expect_gte(sp$blocks, 8L)
  expect_identical(sp$groups, 2L)
  expect_identical(sp$sizes, "25, 25")
  groups <- attr(sp, "groups")[[1]]
  expect_identical(names(groups), rownames(one$posterior))
  expect_identical(sort(as.vector(table(groups, g$class))), c(0L, 0L, 25L, 25L))
  # print() and summary() say so.
  expect_match(paste(capture.output(print(one)), collapse = " "), "Blocks that classify the individuals alike",
               fixed = TRUE)
  expect_match(paste(capture.output(print(summary(one))), collapse = " "),
               "Blocks that classify the individuals alike", fixed = TRUE)
  # Rows of weight 0 have no group; the others keep theirs.
  w <- rep(1, 50)
  w[c(3, 40)] <- 0
  weighted <- suppressWarnings(zelkora(g$data, 1, sigma_init = rep(1:10, each = 6), nb_iter_stop = 0, seed = 1,
                                       weights = w))
  gw <- attr(shared_paths(weighted), "groups")[[1]]
  expect_true(all(is.na(gw[c(3, 40)])))
  expect_identical(sort(as.vector(table(gw, g$class))), c(0L, 0L, 24L, 24L))
})

test_that("no shared classification is reported where the blocks do not share one", {
  g <- two_groups()
  # The two classes as classes: every variable alone.
  lc <- suppressWarnings(zelkora(g$data, 2, sigma_init = 1:60, nb_iter_stop = 0, seed = 1))
  # Six blocks of a variable and its near copy, the pairs independent of
  # each other: each block holds a grouping of its own.
  set.seed(2)
  first <- matrix(sample(1:2, 300 * 6, replace = TRUE), 300)
  copy <- ifelse(matrix(stats::runif(300 * 6) < 0.8, 300), first, sample(1:2, 300 * 6, replace = TRUE))
  pairs <- as.data.frame(lapply(as.data.frame(cbind(first, copy)[, c(rbind(1:6, 7:12))]), factor))
  bl <- suppressMessages(zelkora(pairs, 1, sigma_init = rep(1:6, each = 2), nb_iter_stop = 0, seed = 1))
  expect_identical(sum(vapply(bl$blocks[[1]], function(b) length(b$variables) == 2L, logical(1))), 6L)
  for (f in list(lc, bl)) {
    sp <- shared_paths(f)
    expect_identical(nrow(sp), 0L)
    expect_output(print(sp), "No blocks share one classification")
    expect_false(any(grepl("classify the individuals alike", capture.output(print(f)), fixed = TRUE)))
  }
  expect_error(shared_paths(list()), "object must be a fit of zelkora()", fixed = TRUE)
})
