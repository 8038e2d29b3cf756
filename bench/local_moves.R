# The climb on local scores (zelkora_control(local_moves = TRUE)) against
# the default search: the selected K, BIC and CPU seconds of whole
# analyses, each on 4 threads of this process, one after the other, on
# mlbench's Soybean (missing answers as a level, K = 1:6), FactoMineR's tea
# (its factors), the first 300 rows of mlbench's DNA and two shipped data
# sets (K = 1:3), at seeds 1 to 3. A setting is a list of zelkora_control()
# arguments; ZK_LOCAL_SETTINGS (comma separated) picks some, ZK_LOCAL_SETS
# some data sets, ZK_LOCAL_RDS (an .rds of earlier rows) adds rows measured
# before. Writes build/bench/local_moves.rds and section 16.
source(file.path(Sys.getenv("ZK_ROOT", "."), "bench", "common.R"))

settings <- list(
  default = list(),
  local_p3 = list(local_moves = TRUE, local_partners = 3),
  local_short_p3 = list(local_moves = TRUE, nb_iter_stop = 1, local_partners = 3),
  local_short_nr3_p3 = list(local_moves = TRUE, nb_iter_stop = 1, nb_restart = 3, local_partners = 3),
  local_short_nr1_p3 = list(local_moves = TRUE, nb_iter_stop = 1, nb_restart = 1, local_partners = 3),
  local_short_nr1 = list(local_moves = TRUE, nb_iter_stop = 1, nb_restart = 1),
  local_mid_p3 = list(local_moves = TRUE, nb_iter_stop = 10, local_partners = 3),
  local_mid_nr1_p3 = list(local_moves = TRUE, nb_iter_stop = 10, nb_restart = 1, local_partners = 3),
  local = list(local_moves = TRUE),
  local_short = list(local_moves = TRUE, nb_iter_stop = 1),
  local_short_nr3 = list(local_moves = TRUE, nb_iter_stop = 1, nb_restart = 3),
  local_short_nr0 = list(local_moves = TRUE, nb_iter_stop = 1, nb_restart = 0),
  local_short_nr0_p3 = list(local_moves = TRUE, nb_iter_stop = 1, nb_restart = 0, local_partners = 3),
  local_mid_nr1 = list(local_moves = TRUE, nb_iter_stop = 10, nb_restart = 1))
pick <- function(var, all) {
  v <- Sys.getenv(var)
  if (nzchar(v)) strsplit(v, ",")[[1]] else all
}
seeds <- if (quick) 1L else 1:3

e <- new.env()
sets <- list()
Ks <- list()
if (requireNamespace("mlbench", quietly = TRUE)) {
  sets$soybean <- soybean_frame()
  Ks$soybean <- 1:6
  sets$dna300 <- droplevels(as.data.frame(lapply(dna_frame(300), factor)))
  Ks$dna300 <- 1:3
}
if (requireNamespace("FactoMineR", quietly = TRUE)) {
  sets$tea <- tea_frame()
  Ks$tea <- 1:3
}
for (nm in c("values", "gss82")) {
  utils::data(list = nm, package = "Zelkora", envir = e)
  sets[[nm]] <- get(nm, e)
  Ks[[nm]] <- 1:3
}
sets <- sets[intersect(pick("ZK_LOCAL_SETS", names(sets)), names(sets))]
settings <- settings[intersect(pick("ZK_LOCAL_SETTINGS", names(settings)), names(settings))]
if (quick) {
  sets <- sets[intersect(c("values", "gss82"), names(sets))]
  settings <- settings[intersect(c("default", "local_short_nr1_p3"), names(settings))]
}

rows <- if (nzchar(Sys.getenv("ZK_LOCAL_RDS"))) list(readRDS(Sys.getenv("ZK_LOCAL_RDS"))) else list()
for (nm in names(sets)) for (s in seeds) for (st in names(settings)) {
  ctl <- do.call(zelkora_control, settings[[st]])
  t0 <- proc.time()
  f <- suppressMessages(suppressWarnings(zelkora(sets[[nm]], nbcluster = Ks[[nm]], seed = s, threads = 4,
                                                 control = ctl)))
  tt <- proc.time() - t0
  rows[[length(rows) + 1L]] <- data.frame(data = nm, seed = s, setting = st, K = f$nbcluster, bic = f$bic,
                                          cpu = sum(tt[c(1, 2, 4, 5)], na.rm = TRUE), elapsed = tt[[3]])
  message(paste(utils::capture.output(print(rows[[length(rows)]], row.names = FALSE))[2]))
}
res <- do.call(rbind, rows)
saveRDS(res, file.path(build_dir, "local_moves.rds"))
print(res, row.names = FALSE)

# Per data set and setting: the selected K of every seed, the mean, lowest
# and highest selected BIC, the mean CPU seconds, and against the default
# at the same seeds the CPU ratio and the seeds with a BIC at least as good
# (within 0.01, what the polishing leaves).
by <- split(res, paste(res$data, res$setting))
summ <- do.call(rbind, lapply(by, function(r) {
  base <- res[res$data == r$data[1] & res$setting == "default", ]
  base <- base[match(r$seed, base$seed), ]
  data.frame(data = r$data[1], setting = r$setting[1], seeds = nrow(r), K = paste(r$K, collapse = "/"),
             mean_bic = mean(r$bic), min_bic = min(r$bic), max_bic = max(r$bic), mean_cpu_s = mean(r$cpu),
             cpu_vs_default = if (all(is.na(base$cpu))) NA else mean(r$cpu) / mean(base$cpu),
             bic_at_least_default = if (all(is.na(base$bic))) NA else sum(r$bic >= base$bic - 0.01))
}))
summ <- summ[order(summ$data, summ$setting != "default", summ$mean_cpu_s), ]
write_section("16-local-moves", c(
  "## 16. The climb on local scores",
  "",
  sprintf("Measured %s (`bench/local_moves.R`: `Rscript bench/local_moves.R` from the repository root, the package installed from the commit measured). Whole analyses with `zelkora(x, nbcluster, seed, threads = 4, control = zelkora_control(...))`, one after the other; CPU seconds of the process (user + system). Settings: `default` (today's search), `local` (`local_moves = TRUE`: the default chain, then the climb on local scores), `local_short` (also `nb_iter_stop = 1`: the chain makes one iteration and the climb on local scores does the search), `local_mid` (`nb_iter_stop = 10`), `_nr0`, `_nr1` and `_nr3` (`nb_restart = 0`, `1` or `3`: 1, 2 or 4 runs per K), `_p3` (`local_partners = 3`; without it a variable tries every block of its class).", format(Sys.Date())),
  "",
  md_table(summ, digits = 6),
  ""))
