# The timing targets of the default analysis, side by side with the default
# analysis of an earlier commit installed in ZK_BASE_LIB (`base`; without
# it only this package is timed): mlbench's DNA (3186 x 180, nbcluster =
# 1:4), Soybean (nbcluster = 1:6, missing answers as a level), the first
# 300 rows of DNA, FactoMineR's tea (1:4) and 50 rows of 1000 five-level
# variables from two classes of 25 (1:3). Every analysis runs alone in a
# fresh R process (callr), one after the other: its wall time, its CPU
# seconds (user + system of the process, all threads) and its selected K
# and BIC, on ZK_THREADS threads (default 15); this package also on 8
# threads and on 1 for DNA, its first 300 rows and Soybean (efficiency at
# 8 threads = wall on 1 / (8 x wall on 8)).
source(file.path(Sys.getenv("ZK_ROOT", "."), "bench", "common.R"))
threads <- as.integer(Sys.getenv("ZK_THREADS", "15"))
base_lib <- Sys.getenv("ZK_BASE_LIB")
base_name <- Sys.getenv("ZK_BASE_NAME", "base")
stopifnot(requireNamespace("mlbench", quietly = TRUE), requireNamespace("FactoMineR", quietly = TRUE))

dna <- dna_frame()
soy <- soybean_frame()
tea <- tea_frame()
wide <- local({
  set.seed(61)
  cl <- rep(1:2, each = 25)
  x <- rbind(rep(1L, 1000), rep(5L, 1000))[cl, ]
  flip <- matrix(stats::runif(50 * 1000) < 0.3, 50, 1000)
  x[flip] <- sample.int(5, sum(flip), replace = TRUE)
  as.data.frame(lapply(seq_len(1000), function(j) factor(x[, j], levels = 1:5)))
})
cases <- list(dna = list(x = dna, K = 1:4), soybean = list(x = soy, K = 1:6),
              dna300 = list(x = dna[1:300, ], K = 1:4), tea = list(x = tea, K = 1:4),
              wide_50x1000 = list(x = wide, K = 1:3))
if (quick) cases <- list(dna300 = list(x = dna[1:100, 1:30], K = 1:2))

time_one <- function(x, K, threads, lib) {
  callr::r(function(x, K, threads) {
    suppressPackageStartupMessages(library(Zelkora))
    options(Zelkora.future = FALSE)
    t0 <- proc.time()
    f <- suppressMessages(suppressWarnings(zelkora(x, nbcluster = K, seed = 1, threads = threads, progress = FALSE)))
    t <- proc.time() - t0
    list(wall = t[["elapsed"]], cpu = sum(t[c(1, 2, 4, 5)], na.rm = TRUE), K = f$nbcluster, bic = f$bic)
  }, args = list(x, K, threads), libpath = lib)
}

rows <- list()
for (nm in names(cases)) {
  cs <- cases[[nm]]
  runs <- list(list(who = "new", threads = threads, lib = .libPaths()))
  if (nm %in% c("dna", "soybean", "dna300"))
    runs <- c(runs, list(list(who = "new", threads = 8L, lib = .libPaths()),
                         list(who = "new", threads = 1L, lib = .libPaths())))
  if (nzchar(base_lib)) runs <- c(runs, list(list(who = base_name, threads = threads, lib = c(base_lib, .libPaths()))))
  for (r in runs) {
    t <- time_one(cs$x, cs$K, r$threads, r$lib)
    message(sprintf("bench targets: %s %s %d threads: %.1f s wall, %.1f CPU-s, K = %d, BIC %.2f", nm, r$who,
                    r$threads, t$wall, t$cpu, t$K, t$bic))
    rows[[length(rows) + 1L]] <- data.frame(data = nm, package = r$who, threads = r$threads, wall_s = t$wall,
                                            cpu_s = t$cpu, K = t$K, bic = t$bic, stringsAsFactors = FALSE)
  }
}
tab <- do.call(rbind, rows)
saveRDS(tab, file.path(build_dir, "targets.rds"))
summ <- do.call(rbind, lapply(names(cases), function(nm) {
  r <- tab[tab$data == nm, ]
  n <- r[r$package == "new" & r$threads == threads, ]
  n8 <- r[r$package == "new" & r$threads == 8L, ]
  n1 <- r[r$package == "new" & r$threads == 1L, ]
  b <- r[r$package != "new", ]
  data.frame(data = nm, `wall new` = n$wall_s, `CPU new` = n$cpu_s, `K new` = n$K, `BIC new` = n$bic,
             `wall base` = if (nrow(b)) b$wall_s else NA, `CPU base` = if (nrow(b)) b$cpu_s else NA,
             `K base` = if (nrow(b)) b$K else NA, `BIC base` = if (nrow(b)) b$bic else NA,
             `CPU new/base` = if (nrow(b)) n$cpu_s / b$cpu_s else NA,
             `efficiency at 8` = if (nrow(n8)) n1$wall_s / (8 * n8$wall_s) else NA, check.names = FALSE)
}))
lines <- c("## 19. The timing targets of the default analysis",
           "",
           sprintf(paste("`zelkora(x, nbcluster, seed = 1)` with the defaults, each analysis alone in a fresh R process,",
                         "one after the other, on %d threads (this package also on 8 and 1 for DNA, its first",
                         "300 rows and Soybean); `base`: %s.",
                         "Wall and CPU seconds (user + system, all threads); efficiency at 8 threads = wall on 1 /",
                         "(8 x wall on 8)."), threads, if (nzchar(base_lib)) base_name else "not run"),
           "", md_table(summ, digits = 4), "")
write_section("19-targets", lines)
cat(lines, sep = "\n")
