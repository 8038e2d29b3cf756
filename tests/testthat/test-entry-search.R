# The search on data simulated from the model: it must find the blocks of
# dependent variables and the classes.

search_seeded <- function(x, modalities, nbcluster, sigma_init, nb_restart, nb_iter_stop, seed) {
  .Call("RUVivudazodiz_seeded", x, modalities, nbcluster, sigma_init, nb_restart, nb_iter_stop, seed,
        PACKAGE = "Zelkora")
}

peaked <- function(m, at, top) {
  p <- rep((1 - top) / (m - 1), m)
  p[at] <- top
  p
}
flat <- function(m) rep(1 / m, m)

# Six variables with 4, 4, 3, 3, 3, 3 modalities. Class 1: variables 1-3 follow
# a correspondence with weight 0.85, variables 4-6 are independent and peaked
# on their first modality. Class 2: variables 1-3 independent and peaked on
# their last modality, variables 4-6 tied by another correspondence.
dependent_scenario <- local({
  modalities <- c(4, 4, 3, 3, 3, 3)
  delta1 <- rbind(0:3, c(1, 2, 3, 0), c(2, 0, 1, 2))
  delta2 <- rbind(0:2, c(2, 0, 1), c(1, 2, 0))
  top <- 0.93
  classes <- list(
    list(list(vars = 1:3, rho = 0.85, tau = c(0.3, 0.3, 0.2, 0.2), delta = delta1,
              alpha = list(flat(4), flat(4), flat(3))),
         list(vars = 4, alpha = list(peaked(3, 1, top))), list(vars = 5, alpha = list(peaked(3, 1, top))),
         list(vars = 6, alpha = list(peaked(3, 1, top)))),
    list(list(vars = 1, alpha = list(peaked(4, 4, top))), list(vars = 2, alpha = list(peaked(4, 4, top))),
         list(vars = 3, alpha = list(peaked(3, 3, top))),
         list(vars = 4:6, rho = 0.85, tau = c(0.2, 0.4, 0.4), delta = delta2,
              alpha = list(flat(3), flat(3), flat(3)))))
  list(modalities = modalities, classes = classes, proportions = c(0.4, 0.6), rho = 0.85,
       dependent = list(1:3, 4:6), delta = list(delta1, delta2))
})

# The fitted class that holds most individuals of each simulated class.
matched_classes <- function(map, truth) {
  vapply(sort(unique(truth)), function(c) as.integer(names(which.max(table(map[truth == c])))), 0L)
}

test_that("the adjusted Rand index helper gives the known values", {
  expect_equal(adjusted_rand_index(c(1, 1, 2, 2, 3), c(5, 5, 4, 4, 9)), 1)
  # pairs together in both: 2; in a: 6; in b: 3; of 15 pairs; expected 6 * 3 / 15
  expect_equal(adjusted_rand_index(c(1, 1, 1, 2, 2, 2), c(1, 1, 2, 2, 3, 3)), (2 - 1.2) / (4.5 - 1.2))
})

test_that("the simulator follows the correspondences and the proportions", {
  sc <- dependent_scenario
  classes <- sc$classes
  classes[[1]][[1]]$rho <- 1
  sim <- with_rng_seed(5, simulate_block_mixture(3000, sc$proportions, classes, sc$modalities))
  expect_identical(dim(sim$data), c(3000L, 6L))
  expect_true(all(sim$data >= 1 & sim$data <= rep(sc$modalities, each = 3000)))
  in1 <- sim$class == 1
  expect_equal(mean(in1), 0.4, tolerance = 0.05 / 0.4)
  first <- sim$data[in1, 1]
  expect_identical(sim$data[in1, 2], as.integer(sc$delta[[1]][2, first] + 1))
  expect_identical(sim$data[in1, 3], as.integer(sc$delta[[1]][3, first] + 1))
  expect_equal(as.vector(table(factor(first, 1:4))) / sum(in1), c(0.3, 0.3, 0.2, 0.2), tolerance = 0.1)
  expect_equal(mean(sim$data[in1, 4] == 1), 0.93, tolerance = 0.03)
  # in class 2 about 15 % of the rows are off the correspondence of 4-6
  on2 <- sim$data[!in1, 5] == sc$delta[[2]][2, sim$data[!in1, 4]] + 1 &
    sim$data[!in1, 6] == sc$delta[[2]][3, sim$data[!in1, 4]] + 1
  expect_gt(mean(on2), 0.85)
  expect_lt(mean(on2), 0.95)
})

test_that("the search groups the dependent variables of each class and finds the classes", {
  sc <- dependent_scenario
  for (data_seed in c(101, 202)) {
    sim <- with_rng_seed(data_seed, simulate_block_mixture(1000, sc$proportions, sc$classes, sc$modalities))
    r <- search_seeded(sim$data, sc$modalities, 2L, rep(0, 6), 2L, 20L, data_seed)
    map <- map_classes(r)
    label <- paste("data set", data_seed)
    expect_gte(adjusted_rand_index(map, sim$class), 0.9)
    fitted <- matched_classes(map, sim$class)
    expect_identical(sort(fitted), 1:2, label = label)
    for (c in 1:2) {
      k <- fitted[c]
      block <- r$sigma[k, sc$dependent[[c]]]
      expect_length(unique(block), 1)
      # the block holds these variables and no other
      expect_identical(which(r$sigma[k, ] == block[1]), sc$dependent[[c]], label = label)
      b <- block[1] + 1
      expect_identical(do.call(cbind, r$parameters$delta[[k]][[b]]), sc$delta[[c]] + 0, label = label)
      expect_equal(r$parameters$rho[[k]][b], sc$rho, tolerance = 0.1 / sc$rho, label = label)
      expect_equal(r$parameters$proportions[k], sc$proportions[c], tolerance = 0.06 / sc$proportions[c],
                   label = label)
    }
  }
})

test_that("without dependence inside the classes every variable stays alone", {
  modalities <- c(4, 4, 3, 3, 3, 3)
  classes <- list(lapply(1:6, function(v) list(vars = v, alpha = list(peaked(modalities[v], 1, 0.8)))),
                  lapply(1:6, function(v) list(vars = v, alpha = list(peaked(modalities[v], modalities[v], 0.8)))))
  for (data_seed in c(11, 12)) {
    sim <- with_rng_seed(data_seed, simulate_block_mixture(1000, c(0.5, 0.5), classes, modalities))
    r <- search_seeded(sim$data, modalities, 2L, 0:5, 1L, 20L, data_seed)
    label <- paste("data set", data_seed)
    expect_true(all(apply(r$sigma, 1, anyDuplicated) == 0), label = label)
    expect_gte(adjusted_rand_index(map_classes(r), sim$class), 0.9)
  }
})
