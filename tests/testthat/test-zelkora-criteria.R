# Criteria of the classification, response probabilities, coef(), fitted(),
# the methods a fit lacks, and the classes of the package's conditions.

test_that("ICL and entropy R2 follow their definitions", {
  # By hand: rows (0.9, 0.1) once and (0.5, 0.5) twice, BIC -10.
  post <- rbind(c(0.9, 0.1), c(0.5, 0.5))
  crit <- Zelkora:::classification_criteria(post, c(1, 2), -10)
  expect_equal(crit[["icl"]], -10 + log(0.9) + 2 * log(0.5))
  entropy <- -(0.9 * log(0.9) + 0.1 * log(0.1)) - 2 * (2 * 0.5 * log(0.5))
  expect_equal(crit[["entropy_r2"]], 1 - entropy / (3 * log(2)))
  # A certain classification: ICL is the BIC and R2 is 1; one class: R2 undefined.
  sure <- Zelkora:::classification_criteria(rbind(c(1, 0), c(0, 1)), c(3, 4), -7)
  expect_identical(unname(sure), c(-7, 1))
  expect_identical(unname(Zelkora:::classification_criteria(matrix(1, 3, 1), rep(1, 3), -7)), c(-7, NA))

  # On a fit, from its posterior probabilities one individual at a time.
  e <- new.env()
  utils::data("carcinoma", package = "Zelkora", envir = e)
  fit <- suppressMessages(zelkora(e$carcinoma, 1:3, nb_iter_stop = 5, seed = 2))
  for (K in names(fit$fits)) {
    f <- fit$fits[[K]]
    p <- f$posterior
    expect_equal(f$icl, f$bic + sum(log(apply(p, 1, max))), tolerance = 1e-10)
    r2 <- if (ncol(p) > 1) 1 + sum(ifelse(p > 0, p * log(p), 0)) / (nrow(p) * log(ncol(p))) else NA_real_
    expect_equal(f$entropy_r2, r2, tolerance = 1e-10)
    # The criteria of every run give the same for the run kept.
    row <- fit$criteria[fit$criteria$best & fit$criteria$nbcluster == as.integer(K), ]
    expect_equal(row$icl, f$icl, tolerance = 1e-10)
    expect_equal(row$entropy_r2, f$entropy_r2, tolerance = 1e-10)
  }
  crit <- fit$criteria
  expect_true(all(crit$icl <= crit$bic + 1e-12))
  expect_true(all(is.na(crit$entropy_r2[crit$nbcluster == 1])))
  expect_true(all(crit$entropy_r2[crit$nbcluster > 1] >= 0 & crit$entropy_r2[crit$nbcluster > 1] <= 1))
  expect_identical(names(crit)[match("bic", names(crit)) + 1:2], c("icl", "entropy_r2"))
  expect_true(all(c("ICL", "R2") %in% strsplit(capture.output(summary(fit))[4], " +")[[1]]))
})

test_that("response probabilities are the class marginals of every variable and sum to 1", {
  fit <- suppressMessages(zelkora(zk_pair_data(600, 3), 1:2, nb_iter_stop = 10, seed = 1))
  probs <- response_probabilities(fit)
  expect_identical(names(probs), fit$variables)
  for (v in fit$variables) {
    expect_identical(dimnames(probs[[v]]), list(names(fit$proportions), fit$levels[[v]]))
    expect_equal(unname(rowSums(probs[[v]])), rep(1, 2), tolerance = 1e-12)
  }
  for (k in 1:2) for (blk in fit$blocks[[k]]) for (v in blk$variables) {
    expected <- (1 - blk$rho) * blk$alpha[[v]]
    if (!is.null(blk$delta))
      expected <- expected + blk$rho * vapply(names(expected), function(l)
        sum(blk$tau[as.character(blk$delta[[v]]) == l]), numeric(1))
    expect_equal(probs[[v]][k, ], expected, tolerance = 1e-12)
  }
  # Inside the dependent pair the marginal differs from its independence part.
  expect_gt(max(abs(probs$y3[1, ] - fit$blocks[[1]][[2]]$alpha$y3)), 0.01)
  one <- response_probabilities(fit, nbcluster = 1)
  expect_identical(nrow(one$x2), 1L)
  expect_error(response_probabilities(list()), "object must be a \"zelkora\" fit")
})

test_that("coef lists every parameter once, fitted is the posterior, predict keeps row names", {
  x <- zk_pair_data(600, 3)
  rownames(x) <- sprintf("slide%03d", seq_len(nrow(x)))
  fit <- suppressMessages(zelkora(x, 1:2, nb_iter_stop = 10, seed = 1))
  cf <- coef(fit)
  expect_identical(names(cf), c("class", "block", "variable", "level", "kind", "value", "identified", "se", "se_note"))
  expect_equal(cf$value[cf$kind == "proportion"], unname(fit$proportions))
  # Within a class, block and variable the alpha sum to 1, and so do the tau.
  for (kind in c("alpha", "tau")) {
    s <- tapply(cf$value[cf$kind == kind], do.call(paste, cf[cf$kind == kind, c("class", "block", "variable")]), sum)
    expect_equal(unname(as.vector(s)), rep(1, length(s)), tolerance = 1e-12, info = kind)
  }
  # The blocks of several variables of a class are numbered 1, 2, ... in the
  # order of `blocks` (their first appearance along the variables); a
  # variable alone has block NA.
  for (k in 1:2) for (b in seq_along(fit$blocks[[k]])) {
    blk <- fit$blocks[[k]][[b]]
    num <- sum(lengths(lapply(fit$blocks[[k]][seq_len(b)], `[[`, "variables")) > 1L)
    here <- if (is.null(blk$delta)) cf[cf$class %in% k & is.na(cf$block) & cf$variable %in% blk$variables, ]
            else cf[cf$class %in% k & cf$block %in% num, ]
    for (v in blk$variables)
      expect_equal(stats::setNames(here$value[here$kind == "alpha" & here$variable == v],
                                   here$level[here$kind == "alpha" & here$variable == v]), blk$alpha[[v]])
    if (is.null(blk$delta)) {
      expect_false(any(here$kind %in% c("rho", "tau", "delta")))
    } else {
      expect_identical(here$value[here$kind == "rho"], blk$rho)
      for (v in blk$variables[-1]) {
        d <- here[here$kind == "delta" & here$variable == v, ]
        expect_identical(d$level[order(d$value)], as.character(blk$delta[[v]]))
      }
    }
  }
  expect_identical(unclass(fitted(fit)), fit$posterior)
  expect_identical(rownames(fitted(fit)), rownames(x))
  expect_identical(names(fit$classification), rownames(x))
  new <- x[c(5, 2), ]
  expect_identical(rownames(predict(fit, new, type = "posterior")), c("slide005", "slide002"))
  expect_identical(predict(fit, new), fit$classification[c(5, 2)])
  # Automatic row names stay out of the way.
  expect_null(rownames(predict(fit, zk_pair_data(3, 1), type = "posterior")))
})

test_that("conditions carry the package's classes and name the argument", {
  fit <- suppressMessages(zelkora(zk_pair_data(200, 2), 1:2, nb_iter_stop = 2, nb_restart = 0, seed = 1,
                                  polish_maxit = 5000))
  small <- data.frame(a = factor(c("p", "q", "p", "q", "p")), b = c(1L, 2L, 2L, 1L, 1L))
  cases <- list(
    list(quote(zelkora(small, nbcluster = 0)), "zelkora_error_argument", "^nbcluster must"),
    list(quote(zelkora(small, missing = "drop")), "zelkora_error_argument", "^missing must be one of"),
    list(quote(zelkora(small, missing = 1)), "zelkora_error_argument", "^missing must be one of"),
    list(quote(plot(fit, which = "nothing")), "zelkora_error_argument", "^which must be one or more of .*unknown: \"nothing\""),
    list(quote(predict(fit, type = "prob")), "zelkora_error_argument", "^type must be one of .*unknown: \"prob\""),
    list(quote(predict(fit, type = c("class", "posterior", "x"))), "zelkora_error_argument", "^type must be one of"),
    list(quote(residuals(fit)), "zelkora_error_unsupported", "no residuals"),
    list(quote(deviance(fit)), "zelkora_error_unsupported", "no deviance"))
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = identity)
    what <- deparse(case[[1]])
    expect_s3_class(err, case[[2]])
    expect_s3_class(err, "zelkora_error")
    expect_match(conditionMessage(err), case[[3]], info = what)
    expect_null(conditionCall(err))
  }
  expect_identical(predict(fit, type = "post"), fit$posterior)
})

test_that("criterion = \"ICL\" selects the K of the largest ICL; the BIC's choice stays the default", {
  args <- list(gss82, 1:3, nb_iter_stop = 0, nb_restart = 0, seed = 1)
  by_bic <- suppressMessages(do.call(zelkora, args))
  by_icl <- suppressMessages(do.call(zelkora, c(args, criterion = "ICL")))
  # gss82's latent class fits: the BIC rises to K = 3, the ICL falls from K = 1.
  expect_identical(by_bic$nbcluster, 3L)
  expect_identical(by_icl$nbcluster, 1L)
  icl <- vapply(by_icl$fits, `[[`, numeric(1), "icl")
  expect_identical(by_icl$nbcluster, as.integer(names(which.max(icl))))
  # The same runs either way: only the choice among the K differs.
  expect_identical(by_icl$fits, by_bic$fits)
  expect_identical(by_icl$criteria$selected, by_icl$criteria$best & by_icl$criteria$nbcluster == 1L)
  expect_identical(by_icl$criterion, "ICL")
  expect_match(paste(capture.output(print(by_icl)), collapse = " "), "selected among K = 1, 2, 3 by ICL")
  expect_error(zelkora(gss82, 1, criterion = "AIC"), "^criterion must be one of")
})
