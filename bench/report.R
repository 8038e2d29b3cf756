# Assembles bench/RESULTS.md from the sections the other scripts wrote,
# under a header with the date, the machine and the versions.
source(file.path(Sys.getenv("ZK_ROOT", "."), "bench", "common.R"))

args <- commandArgs(trailingOnly = TRUE)
total <- if (length(args)) as.numeric(args[[1]]) else NA

cpu <- tryCatch({
  l <- readLines("/proc/cpuinfo")
  sub(".*:\\s*", "", l[grepl("^model name", l)][1])
}, error = function(e) NA_character_)
mem <- tryCatch({
  l <- readLines("/proc/meminfo")
  kb <- as.numeric(gsub("[^0-9]", "", l[grepl("^MemTotal", l)]))
  sprintf("%.1f GiB", kb / 2^20)
}, error = function(e) NA_character_)
ver <- function(p) tryCatch(as.character(utils::packageVersion(p)), error = function(e) "not installed")
gxx <- tryCatch(system2(Sys.getenv("CXX", "g++"), "--version", stdout = TRUE)[1], error = function(e) NA)
git <- Sys.getenv("ZK_COMMIT", NA_character_)

header <- c(
  "# Zelkora benchmarks",
  "",
  "Written by `make bench` (`bench/run.sh`); every figure below comes from that one run on one machine.",
  "Timings on a shared machine are noisy: quote medians and, between packages, ratios measured in the same run.",
  "",
  md_table(data.frame(
    what = c("date", "machine", "CPU", "memory", "R", "Zelkora", "poLCA", "Rmixmod", "Rcpp", "RcppEigen",
             "C++ compiler", "commit", "whole run"),
    value = c(format(Sys.time(), "%Y-%m-%d %H:%M %Z"), sprintf("%s, nproc = %s", Sys.info()[["sysname"]],
              parallel::detectCores()), cpu, mem, R.version.string, ver("Zelkora"), ver("poLCA"), ver("Rmixmod"),
              ver("Rcpp"), ver("RcppEigen"), gxx, git,
              if (is.na(total)) "NA" else sprintf("%.1f min", total / 60)),
    stringsAsFactors = FALSE)),
  ""
)
if (quick) header <- c(header, "**Smoke run (ZK_QUICK=1): sizes reduced, figures not meaningful.**", "")

secs <- list.files(section_dir, pattern = "\\.md$", full.names = TRUE)
# In the order of their numbers (section 10 after section 9).
secs <- secs[order(suppressWarnings(as.integer(sub("-.*", "", basename(secs)))), basename(secs))]
body <- unlist(lapply(secs, readLines))
target <- if (quick) file.path(build_dir, "RESULTS.md") else file.path(bench_dir, "RESULTS.md")
writeLines(c(header, body), target)
message("bench: wrote ", target)
