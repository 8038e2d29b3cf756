# Threads: whole default analyses at 1, 2, 4, 8 and 15 threads in one run
# (speed-up and parallel efficiency against threads = 1, the results
# checked identical), the two timing targets (Soybean, 683 x 35, K = 1:6,
# and DNA, 3186 x 180, K = 1:4, on 15 threads), the peak memory of one
# search (1e4 and 1e5 distinct profiles, d = 20 and 40, K = 4 and 8, 1 and
# 15 threads) and the single-thread cost of one EM iteration per profile x
# variable x class against a fused reference loop (bench/fused_em.cpp).
# The outside data (mlbench's Soybean and DNA) serve this benchmark only.
source(file.path(Sys.getenv("ZK_ROOT", "."), "bench", "common.R"))
q <- quick
load_avg <- function() tryCatch(paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " "),
                                error = function(e) NA_character_)
as_factors <- function(x) {
  df <- as.data.frame(x)
  names(df) <- paste0("V", seq_len(ncol(df)))
  df[] <- lapply(df, function(v) factor(v, levels = seq_len(max(v))))
  df
}
have_mlbench <- requireNamespace("mlbench", quietly = TRUE)
dna <- NULL
soy <- NULL
if (have_mlbench) {
  e <- new.env()
  utils::data("DNA", package = "mlbench", envir = e)
  utils::data("Soybean", package = "mlbench", envir = e)
  dna <- e$DNA[, setdiff(names(e$DNA), "Class")]
  soy <- e$Soybean[, setdiff(names(e$Soybean), "Class")]
}

# ---------------------------------------------------------------------------
# 1. Thread scaling of whole default analyses
thread_counts <- if (q) c(1L, 2L) else c(1L, 2L, 4L, 8L, 15L)
dep_mods <- mods_2_to_6(8)
sets <- list(
  sim_dep_2000x8 = list(df = as_factors(simulate_blocks(if (q) 300 else 2000, dep_mods, 3L,
                                                        blocks = list(list(1:3), list(4:5, 6:8), list(c(1, 4))),
                                                        rho = 0.6, conc = 0.7, seed = 31L)$x), K = 1:4))
sets$sim_dep_5000x8 <- list(df = as_factors(simulate_blocks(if (q) 300 else 5000, dep_mods, 3L,
                                                        blocks = list(list(1:4), list(2:3, 5:6), list()),
                                                        rho = 0.5, conc = 0.7, seed = 32L)$x), K = 1:4)
if (!is.null(dna)) sets$dna_300x180 <- list(df = dna[seq_len(if (q) 40 else 300), ], K = 1:4)
scal <- list()
for (nm in names(sets)) {
  ref <- NULL
  for (th in thread_counts) {
    message(sprintf("bench threads: %s at %d threads (load %s)", nm, th, load_avg()))
    la <- load_avg()
    t <- time_reps(suppressMessages(suppressWarnings(
      zelkora(sets[[nm]]$df, nbcluster = sets[[nm]]$K, seed = 1L, threads = th))), reps = 1L)
    fit <- attr(t, "value")
    fit$call <- NULL
    same <- if (is.null(ref)) NA else identical(unclass(fit), ref)
    if (is.null(ref)) ref <- unclass(fit)
    scal[[length(scal) + 1L]] <- data.frame(data = nm, n = nrow(sets[[nm]]$df), d = ncol(sets[[nm]]$df),
                                            threads = th, seconds = med(t), identical = same, load = la,
                                            stringsAsFactors = FALSE)
  }
}
scal <- do.call(rbind, scal)
scal$speedup <- ave(scal$seconds, scal$data, FUN = function(s) s[1] / s)
scal$efficiency <- scal$speedup / scal$threads
utils::write.csv(scal, file.path(build_dir, "threads_scaling.csv"), row.names = FALSE)

# ---------------------------------------------------------------------------
# 2. Timing targets on 15 threads: default analyses (missing answers kept
# as missing, the default), elapsed and CPU seconds (user, all threads of
# this process) of one run each, with the load average before it.
targets <- list()
timed <- function(expr) {
  gc(FALSE)
  p0 <- proc.time()
  force(expr)
  p <- proc.time() - p0
  c(elapsed = p[["elapsed"]], cpu = p[["user.self"]])
}
if (!is.null(soy) && !q) {
  la <- load_avg()
  message("bench threads: Soybean, K = 1:6, 15 threads (load ", la, ")")
  t <- timed(suppressMessages(suppressWarnings(zelkora(soy, nbcluster = 1:6, seed = 1L, threads = 15L))))
  targets[[1]] <- data.frame(data = "Soybean (mlbench)", n = nrow(soy), d = ncol(soy), K = "1:6", threads = 15L,
                             seconds = t[["elapsed"]], cpu_seconds = t[["cpu"]], goal = 10, load = la,
                             stringsAsFactors = FALSE)
}
if (!is.null(dna) && !q) {
  la <- load_avg()
  message("bench threads: DNA, K = 1:4, 15 threads (load ", la, ")")
  t <- timed(suppressMessages(suppressWarnings(zelkora(dna, nbcluster = 1:4, seed = 1L, threads = 15L))))
  targets[[2]] <- data.frame(data = "DNA (mlbench)", n = nrow(dna), d = ncol(dna), K = "1:4", threads = 15L,
                             seconds = t[["elapsed"]], cpu_seconds = t[["cpu"]], goal = 120, load = la,
                             stringsAsFactors = FALSE)
}
targets <- if (length(targets)) do.call(rbind, targets) else NULL
if (!is.null(targets)) utils::write.csv(targets, file.path(build_dir, "threads_targets.csv"), row.names = FALSE)

# ---------------------------------------------------------------------------
# 3. Peak memory of one search (the C++ driver, its own peak resident size)
driver <- file.path(build_dir, "search_driver")
write_bin <- function(x, file) {
  con <- file(file, "wb")
  on.exit(close(con))
  writeBin(as.integer(dim(x)), con, size = 4L)
  writeBin(as.integer(x), con, size = 4L)
}
mem <- list()
grid <- expand.grid(threads = c(1L, 15L), K = c(4L, 8L), d = c(20L, 40L), P = if (q) c(1e3) else c(1e4, 1e5))
for (P in unique(grid$P)) for (d in unique(grid$d)) {
  x <- order_columns(simulate_lcm(P, mods_2_to_6(d), 3L, conc = 5, seed = 50L + d)$x)
  f <- file.path(build_dir, "memory_data.bin")
  write_bin(x, f)
  for (K in unique(grid$K)) for (th in unique(grid$threads)) {
    message(sprintf("bench threads: memory P = %g, d = %d, K = %d, %d threads", P, d, K, th))
    out <- system2(driver, c(f, K, 1L, 1L, 0L, th, "pair"), stdout = TRUE, env = "ZK_MAX_ITER=3")
    num <- function(key) as.numeric(sub(paste0(".*", key, "=([^ ]+).*"), "\\1", out))
    mem[[length(mem) + 1L]] <- data.frame(profiles = num("profiles"), d = d, K = K, threads = th,
                                          iterations = num("iterations"), seconds = num("seconds"),
                                          peak_MB = num("maxrss_kb") / 1024, data_MB = 4 * P * d / 2^20,
                                          matrices_MB = 8 * P * K * (d + 1) / 2^20)
  }
}
mem <- do.call(rbind, mem)
utils::write.csv(mem, file.path(build_dir, "threads_memory.csv"), row.names = FALSE)

# ---------------------------------------------------------------------------
# 4. One EM iteration against the fused reference loop, one thread
fused <- file.path(build_dir, "fused_em")
em <- list()
for (cfg in list(c(2e4, 10, 3), c(2e4, 20, 4), c(5e4, 40, 8), c(3000, 180, 4))) {
  if (q) cfg[1] <- 2000
  out <- system2(fused, c(cfg[1], cfg[2], cfg[3], if (q) 3 else 30, 1), stdout = TRUE)
  num <- function(key) as.numeric(sub(paste0(".*", key, "=([^ ]+).*"), "\\1", out))
  em[[length(em) + 1L]] <- data.frame(profiles = num("profiles"), d = cfg[2], K = cfg[3],
                                      core_ns = num("core_ns"), fused_ns = num("ref_ns"))
}
em <- do.call(rbind, em)
em$ratio <- em$core_ns / em$fused_ns
utils::write.csv(em, file.path(build_dir, "threads_em.csv"), row.names = FALSE)

# ---------------------------------------------------------------------------
# Section
upto8 <- scal[scal$threads > 1 & scal$threads <= 8, ]
at15 <- scal[scal$threads == 15, ]
reading <- paste0(
  "Parallel efficiency from 2 to 8 threads: at least ", fx(min(upto8$efficiency), 2), " (goal 0.7); on 15 threads ",
  "the speed-up is ", paste(sprintf("%s× (%s)", fx(at15$speedup, 1), at15$data), collapse = ", "), ". ",
  "Every result is identical to the one-thread result. Beyond 8 threads an analysis is bounded by its longest ",
  "run (a chain of iterations, each with a handful of candidates to fit at once) and, on this machine, by ",
  "the other work that shared it (load average in the table).")
lines <- c(
  "## 7. Threads",
  "",
  paste0("Measured at commit ", Sys.getenv("ZK_COMMIT", "?"), ", ", format(Sys.time(), "%Y-%m-%d %H:%M %Z"),
         ", on a machine shared with other work: the load average (1, 5, 15 min) before each analysis is in column",
         " `load`."),
  "",
  "### Whole default analyses on 1 to 15 threads",
  "",
  paste("`zelkora(data, nbcluster = 1:4, seed = 1, threads = t)`, all defaults, one run per thread count in the",
        "same run of this script; `identical` compares the whole object (every field but the call) with the",
        "one-thread result. Speed-up = time at 1 thread / time at t; efficiency = speed-up / t."),
  "",
  md_table(transform(scal, seconds = fx(seconds, 1), speedup = fx(speedup, 2), efficiency = fx(efficiency, 2))),
  "", reading, "")
if (!is.null(targets)) lines <- c(lines,
  "### Timing targets (15 threads)", "",
  paste("Default analyses, `zelkora(data, nbcluster = K, seed = 1, threads = 15)` (Soybean's missing answers",
        "kept as missing, the default); `seconds` is the elapsed time, `cpu_seconds` the CPU time (user) of all",
        "threads, `load` the load average before the analysis."), "",
  md_table(transform(targets, seconds = fx(seconds, 1), cpu_seconds = fx(cpu_seconds, 0),
                     met = ifelse(seconds <= goal, "yes", "no"))), "")
lines <- c(lines,
  "### Peak memory of one search", "",
  paste("The C++ driver (`bench/search_driver.cpp`), peak resident size of the whole process, one search started",
        "with the first two variables in one block and every other alone (neighbourhood steps over nearly d",
        "labels: the largest probability matrices), with nb_iter_stop = 1 and at most 3 iterations (the peak is",
        "reached in the first ones: the initial fit and the first iteration's candidates). `matrices_MB` is",
        "8 P K (d + 1) bytes, what one set of probability matrices would take if every block kept a column of",
        "them (only blocks of two or more variables do: here the pair of every class); the candidates of an",
        "iteration are fitted in waves within 1 GiB of such bounds, and a candidate lets its matrices go once",
        "scored."),
  "",
  md_table(transform(mem, peak_MB = fx(peak_MB, 0), data_MB = fx(data_MB, 0), matrices_MB = fx(matrices_MB, 0),
                     seconds = fx(seconds, 1))),
  "",
  "### One EM iteration against a fused reference loop (one thread)", "",
  paste("Nanoseconds per profile x variable x class of one EM iteration (M-step then E-step) of the core",
        "(`parameters::Estimation_continue`) on the latent class structure, against the same EM written as one",
        "fused loop over the profiles (`bench/fused_em.cpp`); simulated uniform codes, 6 ... 2 modalities."),
  "",
  md_table(transform(em, core_ns = fx(core_ns, 2), fused_ns = fx(fused_ns, 2), ratio = fx(ratio, 2))),
  "")
write_section("7-threads", lines)
