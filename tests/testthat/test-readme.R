# The README's example runs as it is written, and what its text says of the
# result is what the example gives. README.md is not in the package
# tarball: the test runs from a clone and is skipped in R CMD check.

test_that("the README's example runs and its numbers are those of the fit it makes", {
  root <- testthat::test_path("..", "..")
  readme <- file.path(root, "README.md")
  desc <- file.path(root, "DESCRIPTION")
  skip_if_not(file.exists(readme) && file.exists(desc) &&
                identical(unname(read.dcf(desc, "Package")[1, 1]), "Zelkora"),
              "README.md is found only in a clone of the repository")
  lines <- readLines(readme, warn = FALSE)
  fences <- grep("^```", lines)
  opens <- fences[seq(1, length(fences), by = 2)]
  closes <- fences[seq(2, length(fences), by = 2)]
  r <- grepl("^```\\{?[rR]\\b", lines[opens])
  code <- unlist(Map(function(a, b) lines[seq_len(b - a - 1L) + a], opens[r], closes[r]))
  expect_gt(length(code), 0L)

  env <- new.env()
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  withr::local_seed(1)
  expect_no_error(utils::capture.output(eval(parse(text = code), env)))
  fit <- env$fit
  expect_s3_class(fit, "zelkora")
  # The paragraph under the example quotes the BIC of the selected fit and
  # that of the best latent class model.
  text <- paste(lines[-seq_len(max(closes[r]))], collapse = " ")
  crit <- fit$criteria
  latent <- max(crit$bic[crit$structure == "independence"])
  for (bic in c(fit$bic, latent)) expect_match(text, sprintf("%.1f", bic), fixed = TRUE)
})
