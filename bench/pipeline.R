# Two builds of the package side by side on whole default analyses on 15
# threads: Soybean (683 x 35, K = 1:6, missing answers kept as missing) and
# the first 300 rows of DNA (K = 1:4), both from mlbench. Every analysis runs
# in a fresh R process; the builds alternate (before, after) for every data
# set, so both see the same load. Elapsed and CPU (user, all threads) times
# are those of the analysis, the load average is read before it, and the
# two results are compared (every field but the call).
#
#   Rscript bench/pipeline.R LIB_BEFORE LIB_AFTER [reps]
args <- commandArgs(TRUE)
if (length(args) < 2L) stop("usage: pipeline.R LIB_BEFORE LIB_AFTER [reps]")
libs <- c(before = args[1], after = args[2])
reps <- if (length(args) >= 3L) as.integer(args[3]) else 1L
threads <- as.integer(Sys.getenv("ZK_BENCH_THREADS", "15"))
load_avg <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")

child <- function(lib, set, out) {
  code <- sprintf('
    suppressPackageStartupMessages(library(Zelkora, lib.loc = "%s"))
    e <- new.env()
    utils::data("%s", package = "mlbench", envir = e)
    x <- e[["%s"]]
    x <- x[, setdiff(names(x), "Class")]
    if ("%s" == "DNA") x <- x[1:300, ]
    K <- if ("%s" == "DNA") 1:4 else 1:6
    t0 <- proc.time()
    fit <- suppressMessages(suppressWarnings(zelkora(x, nbcluster = K, seed = 1L, threads = %d)))
    t <- proc.time() - t0
    fit$call <- NULL
    saveRDS(list(elapsed = t[["elapsed"]], user = t[["user.self"]], fit = unclass(fit)), "%s")',
    lib, set, set, set, set, threads, out)
  status <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", "-e", shQuote(code)))
  if (status != 0L) stop("the analysis of ", set, " with ", lib, " failed")
  readRDS(out)
}

rows <- list()
for (set in c("Soybean", "DNA")) for (r in seq_len(reps)) {
  fits <- list()
  for (b in names(libs)) {
    la <- load_avg()
    res <- child(libs[[b]], set, tempfile(fileext = ".rds"))
    fits[[b]] <- res$fit
    rows[[length(rows) + 1L]] <- data.frame(data = set, rep = r, build = b, threads = threads,
                                            seconds = round(res$elapsed, 1), cpu_seconds = round(res$user),
                                            load = la, stringsAsFactors = FALSE)
    message(sprintf("%s rep %d %s: %.1f s elapsed, %.0f s CPU (load %s)", set, r, b, res$elapsed, res$user, la))
  }
  rows[[length(rows)]]$identical <- identical(fits$before, fits$after)
}
tab <- do.call(rbind, lapply(rows, function(x) { if (is.null(x$identical)) x$identical <- NA; x }))
print(tab, row.names = FALSE)
cat("\n| data | build | threads | seconds | cpu_seconds | busy threads | load | identical |\n")
cat("| --- | --- | --- | --- | --- | --- | --- | --- |\n")
for (i in seq_len(nrow(tab)))
  cat(sprintf("| %s | %s | %d | %.1f | %.0f | %.1f | %s | %s |\n", tab$data[i], tab$build[i], tab$threads[i],
              tab$seconds[i], tab$cpu_seconds[i], tab$cpu_seconds[i] / tab$seconds[i], tab$load[i],
              if (is.na(tab$identical[i])) "" else if (tab$identical[i]) "yes" else "NO"))
