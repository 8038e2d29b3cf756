# Which settings of the existing search buy most BIC per CPU second: whole
# analyses of zelkora() on 4 threads of this process, one after the other,
# the default and every other setting alternately (for each data set and
# seed the default first, then the others), on mlbench's Soybean (missing
# answers as a level, K = 1:6), FactoMineR's tea (its factors, K = 1:3),
# the first 300 rows of mlbench's DNA (without its class, K = 1:3) and the
# shipped carcinoma, gss82 and dentistry (K = 1:4), at seeds 1 to 3. CPU
# seconds of the process (user + system).
#
# A setting is a list: nb_restart, nb_iter_stop, local_moves and
# local_partners go to zelkora_control(); the others (starts, merge_splits,
# rounds_of_groups, rounds_of_paths, the names of search_defaults()) are
# added to the settings that zelkora() hands to the core's analysis, by a
# wrapper of the package's search_runs() in this process only.
# ZK_SETTINGS_PICK (comma separated) picks settings, ZK_SETTINGS_SETS data
# sets, ZK_SETTINGS_SEEDS seeds, ZK_SETTINGS_BATCH names the batch (each
# setting is compared with the default of its own batch, so pick the
# default in every batch); rows are appended to
# build/bench/settings.rds as they are measured (ZK_SETTINGS_FRESH=1 starts
# it anew), and ZK_SETTINGS_REPORT=1 only writes the table of what it holds
# (section 18).
source(file.path(Sys.getenv("ZK_ROOT", "."), "bench", "common.R"))

lean <- list(starts = 1L, rounds_of_groups = 2L, rounds_of_paths = 1L, merge_splits = 4L)
loc3 <- list(local_moves = TRUE, local_partners = 3)
settings <- list(
  default = list(),
  it5_nr1_loc3 = c(list(nb_iter_stop = 5, nb_restart = 1), loc3),
  it10_nr1 = list(nb_iter_stop = 10, nb_restart = 1),
  it10_nr1_lean = c(list(nb_iter_stop = 10, nb_restart = 1), lean),
  it10_loc3 = c(list(nb_iter_stop = 10), loc3),
  nr1 = list(nb_restart = 1),
  nr2 = list(nb_restart = 2),
  it5 = list(nb_iter_stop = 5),
  it10 = list(nb_iter_stop = 10),
  lean = lean,
  it20 = list(nb_iter_stop = 20),
  it20_nr1_loc3 = c(list(nb_iter_stop = 20, nb_restart = 1), loc3),
  nr1_loc3 = c(list(nb_restart = 1), loc3),
  it20_nr2_loc3 = c(list(nb_iter_stop = 20, nb_restart = 2), loc3),
  it5_nr1_loc3_st1 = c(list(nb_iter_stop = 5, nb_restart = 1, starts = 1L), loc3),
  it5_nr1_loc3_ms4 = c(list(nb_iter_stop = 5, nb_restart = 1, merge_splits = 4L), loc3),
  it5_nr1_loc3_ms0 = c(list(nb_iter_stop = 5, nb_restart = 1, merge_splits = 0L), loc3),
  it5_nr0_loc3 = c(list(nb_iter_stop = 5, nb_restart = 0), loc3),
  it5_nr2_loc3 = c(list(nb_iter_stop = 5, nb_restart = 2), loc3),
  it10_nr1_loc3 = c(list(nb_iter_stop = 10, nb_restart = 1), loc3),
  it5_loc3_agree5 = c(list(nb_iter_stop = 5, agree = 5), loc3),
  it10_nr0_loc3 = c(list(nb_iter_stop = 10, nb_restart = 0), loc3),
  it10_nr2_loc3 = c(list(nb_iter_stop = 10, nb_restart = 2), loc3))
control_names <- names(formals(zelkora_control))
pick <- function(var, all) {
  v <- Sys.getenv(var)
  if (nzchar(v)) strsplit(v, ",")[[1]] else all
}
seeds <- as.integer(pick("ZK_SETTINGS_SEEDS", if (quick) "1" else c("1", "2", "3")))

# The core's settings that zelkora_control() does not set reach the core's
# analysis through this wrapper: `extra` is added to the settings list that
# zelkora() builds.
extra <- list()
search_runs_orig <- Zelkora:::search_runs
utils::assignInNamespace("search_runs", function(tasks, codes, modalities, polish_tol, polish_maxit, threads,
                                                 tick = NULL, counts = NULL, settings = list(), design = NULL)
  search_runs_orig(tasks, codes, modalities, polish_tol, polish_maxit, threads, tick, counts,
                   settings = utils::modifyList(settings, extra), design = design), "Zelkora")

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
for (nm in c("carcinoma", "gss82", "dentistry")) {
  utils::data(list = nm, package = "Zelkora", envir = e)
  sets[[nm]] <- get(nm, e)
  Ks[[nm]] <- 1:4
}
sets <- sets[intersect(pick("ZK_SETTINGS_SETS", names(sets)), names(sets))]
settings <- settings[intersect(pick("ZK_SETTINGS_PICK", names(settings)), names(settings))]
if (quick) {
  sets <- sets[intersect(c("carcinoma", "gss82"), names(sets))]
  settings <- settings[intersect(c("default", "it10_nr1_lean"), names(settings))]
}

rds <- file.path(build_dir, "settings.rds")
batch <- Sys.getenv("ZK_SETTINGS_BATCH", "1")
rows <- list()
if (file.exists(rds) && !identical(Sys.getenv("ZK_SETTINGS_FRESH"), "1")) {
  old <- readRDS(rds)
  if (is.null(old$batch)) old$batch <- "1"
  if (is.null(old$runs)) old$runs <- NA_integer_
  rows <- list(old)
}
if (!identical(Sys.getenv("ZK_SETTINGS_REPORT"), "1"))
  for (s in seeds) for (nm in names(sets)) for (st in names(settings)) {
    st_all <- settings[[st]]
    ctl <- do.call(zelkora_control, st_all[intersect(names(st_all), control_names)])
    extra <- st_all[setdiff(names(st_all), control_names)]
    t0 <- proc.time()
    f <- suppressMessages(suppressWarnings(zelkora(sets[[nm]], nbcluster = Ks[[nm]], seed = s, threads = 4,
                                                   control = ctl)))
    tt <- proc.time() - t0
    rows[[length(rows) + 1L]] <- data.frame(data = nm, seed = s, setting = st, K = f$nbcluster, bic = f$bic,
                                            cpu = sum(tt[c(1, 2, 4, 5)], na.rm = TRUE), elapsed = tt[[3]],
                                            batch = batch, runs = sum(f$criteria$structure == "searched"))
    message(paste(utils::capture.output(print(rows[[length(rows)]], row.names = FALSE))[2]))
    saveRDS(do.call(rbind, rows), rds)
  }
res <- do.call(rbind, rows)
res <- res[!duplicated(res[c("data", "seed", "setting", "batch")], fromLast = TRUE), ]

# Per data set, batch and setting, on the seeds where the default of the
# batch was measured too: the mean CPU seconds and the mean of their ratios
# to the default's at the same seed, the mean selected BIC and its
# difference to the default's mean, the lowest difference of one seed, and
# the selected K of every seed.
by <- split(res, paste(res$data, res$batch, res$setting))
summ <- do.call(rbind, lapply(by, function(r) {
  base <- res[res$data == r$data[1] & res$batch == r$batch[1] & res$setting == "default", ]
  r <- r[r$seed %in% base$seed, ]
  if (!nrow(r)) return(NULL)
  base <- base[match(r$seed, base$seed), ]
  data.frame(data = r$data[1], batch = r$batch[1], setting = r$setting[1], seeds = nrow(r), K = paste(r$K, collapse = "/"),
             mean_bic = mean(r$bic), d_bic = mean(r$bic) - mean(base$bic), worst_seed_d = min(r$bic - base$bic),
             mean_cpu_s = mean(r$cpu), cpu_ratio = mean(r$cpu / base$cpu))
}))
summ <- summ[order(summ$data, summ$batch, summ$setting != "default", summ$cpu_ratio), ]
saveRDS(summ, file.path(build_dir, "settings_table.rds"))
print(summ, row.names = FALSE)

# One row per batch and setting: per data set the CPU ratio and the
# difference of the mean selected BIC to the default's (within 0.01, what
# the polishing leaves, counts as a tie), the data sets where the mean is
# at least the default's, and the largest CPU ratio on the data sets whose
# default analysis takes at least a CPU second (below, the ratios are
# noise).
keys <- unique(summ[summ$setting != "default", c("batch", "setting")])
wide <- do.call(rbind, lapply(seq_len(nrow(keys)), function(i) {
  r <- summ[summ$batch == keys$batch[i] & summ$setting == keys$setting[i], ]
  r <- r[match(unique(summ$data), r$data), ]
  cells <- setNames(as.list(ifelse(is.na(r$data), "", sprintf("%.2f / %+.1f", r$cpu_ratio, r$d_bic))),
                    unique(summ$data))
  r <- r[!is.na(r$data), ]
  base <- summ[summ$batch == keys$batch[i] & summ$setting == "default", ]
  long <- r$data %in% base$data[base$mean_cpu_s >= 1]
  data.frame(batch = keys$batch[i], setting = keys$setting[i], cells,
             `mean at least default` = paste0(sum(r$d_bic >= -0.01), "/", nrow(r)),
             `largest ratio, default 1 s or more` = sprintf("%.2f", max(r$cpu_ratio[long])), check.names = FALSE)
}))
wide <- wide[order(wide$batch, as.numeric(wide[[ncol(wide)]])), ]
print(wide, row.names = FALSE)
write_section("18-settings", c(
  "## 18. Settings against CPU",
  "",
  md_table(wide),
  "",
  md_table(summ, digits = 6),
  ""))
