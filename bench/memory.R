# Memory as a measured quantity: the estimate that decides refusals against
# the peak resident memory of an R process that runs zelkora() (one
# searched and one independence run, one at a time), at 10^4 and 10^5 distinct
# rows, d = 20 and 40, K = 4 and 8; then the large cases the estimate must
# let through (few distinct rows, many individuals) and the one it must
# refuse at once. Every case runs in a fresh R process.
#
#   Rscript bench/memory.R              # all cases, writes section 9
#   Rscript bench/memory.R case P d K   # one case (child process)
source(file.path(Sys.getenv("ZK_ROOT", "."), "bench", "common.R"))

peak_rss <- function() {
  l <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", l[grepl("^VmHWM", l)])) * 1024
}
rss <- function() {
  l <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", l[grepl("^VmRSS", l)])) * 1024
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[1] == "case") {
  P <- as.numeric(args[2]); d <- as.integer(args[3]); K <- as.integer(args[4])
  set.seed(1)
  x <- unique(matrix(sample.int(3L, ceiling(1.3 * P) * d, replace = TRUE), ncol = d))[seq_len(P), ]
  df <- as.data.frame(lapply(seq_len(d), function(j) factor(x[, j], levels = 1:3)))
  names(df) <- paste0("v", seq_len(d))
  rm(x)
  invisible(gc())
  before <- rss()
  est <- Zelkora:::check_memory(P, d, K, 0:(d - 1))[["estimate"]]
  options(Zelkora.future = FALSE)
  t <- system.time(fit <- suppressMessages(suppressWarnings(
    zelkora(df, K, nb_restart = 0, nb_iter_stop = 2, seed = 1, polish_maxit = 20, threads = 1))))[["elapsed"]]
  cat(sprintf("RESULT %g %d %d %.0f %.0f %.0f %.2f\n", P, d, K, est, before, peak_rss(), t))
  quit(save = "no")
}
if (length(args) && args[1] == "large") {
  what <- args[2]
  data(carcinoma, package = "Zelkora")
  if (what == "carcinoma_1e7_K50") {
    big <- carcinoma[rep(1:118, length.out = 1e7), ]
    t <- system.time(fit <- suppressMessages(zelkora(big, 50, nb_restart = 0, nb_iter_stop = 5, seed = 1)))
    cat(sprintf("RESULT fitted K = %d, n = %d, %.1f s, peak %.2f GiB\n", fit$nbcluster, fit$n, t[["elapsed"]],
                peak_rss() / 2^30))
  } else if (what == "wide_1e6x100_K10") {
    set.seed(1)
    x <- matrix(sample.int(3L, 1e6 * 100, replace = TRUE), ncol = 100)
    colnames(x) <- paste0("v", 1:100)
    t0 <- proc.time()[["elapsed"]]
    msg <- tryCatch({ zelkora(x, 10, nb_restart = 0, nb_iter_stop = 1, seed = 1); "not refused" },
                    error = function(e) conditionMessage(e))
    cat(sprintf("RESULT %.1f s: %s; peak %.2f GiB\n", proc.time()[["elapsed"]] - t0, msg, peak_rss() / 2^30))
  }
  quit(save = "no")
}

rscript <- file.path(R.home("bin"), "Rscript")
me <- file.path(bench_dir, "memory.R")
run_child <- function(...) {
  out <- system2(rscript, c("--vanilla", shQuote(me), ...), stdout = TRUE, stderr = TRUE)
  res <- grep("^RESULT", out, value = TRUE)
  if (!length(res)) stop("child failed: ", paste(utils::tail(out, 5), collapse = "\n"))
  sub("^RESULT ", "", res[1])
}

grid <- expand.grid(K = c(4L, 8L), d = c(20L, 40L), P = if (quick) c(2000, 5000) else c(1e4, 1e5))
rows <- lapply(seq_len(nrow(grid)), function(i) {
  r <- as.numeric(strsplit(run_child("case", grid$P[i], grid$d[i], grid$K[i]), " ")[[1]])
  cat(sprintf("memory: P = %g, d = %d, K = %d done (%.1f s)\n", r[1], r[2], r[3], r[7]))
  data.frame(profiles = r[1], d = r[2], K = r[3], estimate_MiB = round(r[4] / 2^20),
             R_before_MiB = round(r[5] / 2^20), peak_RSS_MiB = round(r[6] / 2^20),
             ratio = round((r[4] + r[5]) / r[6], 2), ratio_added = round(r[4] / (r[6] - r[5]), 2),
             seconds = r[7])
})
tab <- do.call(rbind, rows)
large <- if (quick) character() else c(
  paste0("- `zelkora(carcinoma[rep(1:118, length.out = 1e7), ], 50)` (20 distinct rows): ",
         run_child("large", "carcinoma_1e7_K50"), "."),
  paste0("- 10^6 distinct rows x 100 three-level variables, K = 10: ", run_child("large", "wide_1e6x100_K10"), "."))

write_section("9-memory", c(
  "## 9. Memory: the estimate against the measured peak",
  "",
  "The estimate that decides refusals (`MCMCAlgo::memory_estimate`, through `Zelkora:::check_memory()`) against",
  "the peak resident memory (VmHWM) of a fresh R process running `zelkora(df, K, nb_restart = 0, nb_iter_stop = 2, threads = 1)`",
  "on random three-level data with that many distinct rows (one run at a time; with more threads as many runs go on at once, and the estimate is multiplied by their number). `R_before` is the resident memory",
  "of the process just before the call (R, the package and the data frame). ratio = (R_before + estimate) / peak,",
  "the predicted peak of the process against the measured one; ratio_added = estimate / (peak - R_before), what",
  "the call was predicted to add against what it added.",
  "",
  md_table(tab),
  "",
  "Cases that the estimate must let through or refuse:",
  "",
  large,
  ""
))
