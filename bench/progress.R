# How well the progress of zelkora() follows its time. Every run's end is
# caught from the progress signals (its kind, K, units of work and the
# seconds it took); replaying them gives, after every run, the time left
# that the progress line shows (time_left()) and the one of earlier
# versions (the time so far over the runs made, times the runs planned
# left), against the time the analysis really took after it. Data sets of
# 4 to 180 variables, K = 1:3, seed 1, on 1 and 4 threads.
#
#   Rscript bench/progress.R     # writes the section "14-progress"
source(file.path(Sys.getenv("ZK_ROOT", "."), "bench", "common.R"))

sets <- list(carcinoma = function() { e <- new.env(); data(carcinoma, package = "Zelkora", envir = e); e$carcinoma },
             gss82 = function() { e <- new.env(); data(gss82, package = "Zelkora", envir = e); e$gss82 })
if (requireNamespace("mlbench", quietly = TRUE)) {
  sets$soybean <- function() { e <- new.env(); data(Soybean, package = "mlbench", envir = e); e$Soybean[, -1] }
  sets$dna_60 <- function() { e <- new.env(); data(DNA, package = "mlbench", envir = e); e$DNA[1:300, 1:60] }
  sets$dna_180 <- function() { e <- new.env(); data(DNA, package = "mlbench", envir = e); e$DNA[1:300, 1:180] }
}
if (quick) sets <- sets[1:2]
threads <- c(1L, 4L)

timed <- function(x, th) {
  signals <- list()
  t0 <- Sys.time()
  at <- function() as.double(difftime(Sys.time(), t0, units = "secs"))
  fit <- withCallingHandlers(
    suppressMessages(zelkora(x, nbcluster = 1:3, seed = 1, threads = th)),
    progression = function(p) {
      if (!is.null(p$kind))
        signals[[length(signals) + 1L]] <<- data.frame(t = at(), kind = p$kind, nbcluster = p$nbcluster,
                                                       units = p$work, seconds = p$seconds, dropped = p$dropped,
                                                       planned = p$planned_runs, stringsAsFactors = FALSE)
    })
  list(signals = do.call(rbind, signals), total = at(), d = ncol(x))
}

replay <- function(r) {
  s <- r$signals
  plan <- unique(s[c("kind", "nbcluster", "units")])
  plan$runs <- as.integer(s$planned[1] / nrow(plan))
  made <- s[0, c("kind", "nbcluster", "units", "seconds")]
  est <- old <- numeric(nrow(s))
  for (i in seq_len(nrow(s))) {
    j <- which(plan$kind == s$kind[i] & plan$nbcluster == s$nbcluster[i])
    plan$runs[j] <- plan$runs[j] - 1L - s$dropped[i]
    made <- rbind(made, s[i, names(made)])
    est[i] <- Zelkora:::time_left(s$t[i], made, plan)
    old[i] <- s$t[i] / i * (s$planned[1] - i)
  }
  data.frame(t = s$t, real = r$total - s$t, est = est, old = old)
}

old_opt <- options(progressr.enable = TRUE)
rows <- list()
costs <- list()
for (nm in names(sets)) {
  x <- sets[[nm]]()
  for (th in threads) {
    r <- timed(x, th)
    rp <- replay(r)
    row <- data.frame(data = nm, variables = r$d, threads = th, seconds = round(r$total, 1),
                      runs = sprintf("%d of %d", nrow(r$signals), r$signals$planned[1]))
    for (q in c(0.25, 0.5, 0.75)) {
      i <- max(c(1L, which(rp$t <= q * r$total)))
      row[[sprintf("at %d%%: shown / real (before)", 100 * q)]] <-
        sprintf("%.1f / %.1f (%.1f)", rp$est[i], rp$real[i], rp$old[i])
    }
    rows[[length(rows) + 1L]] <- row
    if (th == 1L) {
      s <- r$signals
      a <- stats::aggregate(seconds ~ kind + nbcluster, s, mean)
      costs[[nm]] <- data.frame(data = nm, variables = r$d, K = a$nbcluster, kind = a$kind,
                                mean_seconds = signif(a$seconds, 3))
    }
    message("bench: progress ", nm, " on ", th, " thread(s): ", round(r$total, 1), " s")
  }
}
options(old_opt)
tab <- do.call(rbind, rows)
cost <- do.call(rbind, costs)
cost <- cost[order(cost$data, cost$kind, cost$K), ]

write_section("14-progress", c(
  "## 14. Progress: the time left against the time really left",
  "",
  sprintf("Commit %s. `zelkora(x, nbcluster = 1:3, seed = 1)` with the defaults; every run's end caught from",
          Sys.getenv("ZK_COMMIT", "unknown")),
  "its progress signal. After every run the line shows `time_left()`: the time so far times the seconds the",
  "runs left should take (by kind and K, from the runs made) over the seconds the runs made took. Before: the",
  "time so far over the runs made times the runs planned left. Both against the time the analysis really",
  "took after that run, read after the last run ended before a quarter, half and three quarters of the time",
  "(seconds; the line appears only after two seconds, so the small sets show nothing).",
  "",
  md_table(tab),
  "",
  "The mean seconds of a run on one thread, by kind and K: what the work units of the progressor model",
  "(`run_work()`: K for an independence run, K^1.5 (20 + variables) for a searched run).",
  "",
  md_table(cost),
  ""
))
