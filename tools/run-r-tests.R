# Runs the testthat suite against the package installed in build/lib and
# prints one closing line with the counts; exits non-zero on any failure.
suppressPackageStartupMessages(library(testthat))
res <- testthat::test_dir("tests/testthat", package = "Zelkora",
                          load_package = "installed",
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE, stop_on_warning = FALSE)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$nb) - sum(df$failed) - sum(df$skipped)
skipped <- sum(df$skipped)
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n", passed, failed, skipped))
if (failed > 0 || nrow(df) == 0) quit(status = 1)
