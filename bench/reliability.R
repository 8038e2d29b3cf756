# Quality against time of the search of zelkora(): the adaptive default
# against the fixed restarts of earlier versions (search = "restarts" with
# nb_restart = 3, nb_iter_stop = 100, which gives their results exactly),
# nbcluster = 1:4, 5 seeds each, on the shipped data sets, the two
# simulated block data sets of defaults.R and two outside survey data sets
# (mlbench's Soybean with missing answers as a level of their own, without
# the diagnosis; FactoMineR's tea without its numeric column).
#
# Best known: the largest BIC of any run made here, over a long analysis
# (search = "restarts", 8 searched runs per K, patience 200) and every run
# of the 5 + 5 analyses. For each setting and seed: the shortfall of the
# selected BIC from the best known, the selected K, the share of the
# searched runs of the selected K within 0.5 of the best known, and the CPU
# seconds of the analysis (one core each; both settings run interleaved in
# one pool of workers, so that they see the same machine).
source(file.path(Sys.getenv("ZK_ROOT", "."), "bench", "common.R"))
options(Zelkora.future = FALSE)
cores <- as.integer(Sys.getenv("ZK_CORES", "6"))
seeds <- if (quick) 1:2 else 1:5
Ks <- if (quick) 1:2 else 1:4

as_frame <- function(x) as.data.frame(lapply(as.data.frame(x), factor))
sets <- lapply(shipped_sets(), as_frame)
dep_mods <- c(5L, 4L, 4L, 3L, 2L, 2L)
sim1 <- simulate_blocks(1000, dep_mods, 2L, blocks = list(list(1:3), list(4:6)), rho = 0.6, conc = 0.7, seed = 51L)
sim2 <- simulate_blocks(1000, dep_mods, 3L, blocks = list(list(c(1, 2)), list(3:5), list()), rho = 0.6,
                        conc = 0.7, seed = 52L)
sets$sim_blocks_K2 <- as_frame(sim1$x)
sets$sim_blocks_K3 <- as_frame(sim2$x)
outside <- requireNamespace("mlbench", quietly = TRUE) && requireNamespace("FactoMineR", quietly = TRUE)
if (outside) {
  e <- new.env()
  utils::data("Soybean", package = "mlbench", envir = e)
  soy <- e$Soybean[, setdiff(names(e$Soybean), "Class")]
  sets$soybean <- as.data.frame(lapply(soy, function(v) {
    v <- as.character(v)
    v[is.na(v)] <- "(missing)"
    factor(v)
  }))
  utils::data("tea", package = "FactoMineR", envir = e)
  sets$tea <- e$tea[, vapply(e$tea, is.factor, TRUE)]
}
if (quick) sets <- sets[c("carcinoma", "sim_blocks_K2")]

# Every analysis of the pool runs on one thread in a forked worker; the long
# analyses come after the pool, on `cores` threads of this process (forking
# a process whose thread pool has started is not safe).
settings <- list(new = list(threads = 1),
                 old = list(search = "restarts", nb_restart = 3, nb_iter_stop = 100, threads = 1),
                 long = list(search = "restarts", nb_restart = 7, nb_iter_stop = 200, threads = cores))
run_one <- function(nm, setting, seed)
  suppressMessages(suppressWarnings(do.call(zelkora, c(list(sets[[nm]], nbcluster = Ks, seed = seed),
                                                       settings[[setting]]))))
tasks <- list()
for (nm in names(sets))
  for (s in seeds) for (st in c("new", "old")) tasks[[length(tasks) + 1L]] <- list(data = nm, setting = st, seed = s)
size <- vapply(tasks, function(t) nrow(unique(sets[[t$data]])) * ncol(sets[[t$data]]), 0)
tasks <- tasks[order(-size)]

one <- function(t) {
  t0 <- proc.time()
  f <- run_one(t$data, t$setting, t$seed)
  cpu <- sum((proc.time() - t0)[c(1, 2, 4, 5)], na.rm = TRUE)
  list(task = t, cpu = cpu, K = f$nbcluster, bic = f$bic, criteria = f$criteria)
}
message(sprintf("bench reliability: %d analyses on %d cores", length(tasks), cores))
t_all <- Sys.time()
out <- parallel::mclapply(tasks, one, mc.cores = cores, mc.preschedule = FALSE)
wall <- as.numeric(difftime(Sys.time(), t_all, units = "secs"))
bad <- vapply(out, function(r) !is.list(r) || is.null(r$bic), FALSE)
if (any(bad)) stop("bench reliability: ", sum(bad), " analyses failed: ", format(out[bad][[1]]))
t_long <- Sys.time()
long <- lapply(names(sets), function(nm) {
  f <- run_one(nm, "long", 777L)
  list(task = list(data = nm, setting = "long", seed = 777L), cpu = NA_real_, K = f$nbcluster, bic = f$bic,
       criteria = f$criteria)
})
wall_long <- as.numeric(difftime(Sys.time(), t_long, units = "secs"))
out <- c(long, out)
saveRDS(out, file.path(build_dir, "reliability.rds"))
score <- function(x) ifelse(is.na(x), -Inf, x)
best <- vapply(names(sets), function(nm) max(unlist(lapply(out, function(r)
  if (r$task$data == nm) score(r$criteria$bic) else -Inf))), 0)
rows <- do.call(rbind, lapply(out, function(r) {
  t <- r$task
  if (t$setting == "long") return(NULL)
  cr <- r$criteria
  i <- cr$nbcluster == r$K & cr$structure == "searched"
  data.frame(data = t$data, setting = t$setting, seed = t$seed, shortfall = best[[t$data]] - r$bic, K = r$K,
             reached = sum(score(cr$bic[i]) >= best[[t$data]] - 0.5), searched = sum(i), cpu = r$cpu,
             stringsAsFactors = FALSE)
}))
saveRDS(list(rows = rows, best = best), file.path(build_dir, "reliability_table.rds"))

fx2 <- function(v) formatC(v, format = "f", digits = 2)
summ <- do.call(rbind, lapply(names(sets), function(nm) {
  one_set <- function(st) {
    r <- rows[rows$data == nm & rows$setting == st, ]
    c(shortfall = paste(fx2(r$shortfall), collapse = " "),
      K = paste(r$K, collapse = " "),
      reached = paste0(r$reached, "/", r$searched, collapse = " "),
      cpu = fx2(mean(r$cpu)))
  }
  n <- one_set("new")
  o <- one_set("old")
  data.frame(data = nm, best = fx2(best[[nm]]), `shortfall new` = n[["shortfall"]], `K new` = n[["K"]],
             `reached new` = n[["reached"]], `s new` = n[["cpu"]], `shortfall old` = o[["shortfall"]],
             `K old` = o[["K"]], `reached old` = o[["reached"]], `s old` = o[["cpu"]],
             check.names = FALSE, stringsAsFactors = FALSE)
}))
new <- rows[rows$setting == "new", ]
old <- rows[rows$setting == "old", ]
ratio <- sum(new$cpu) / sum(old$cpu)
per_set <- tapply(new$cpu, new$data, sum) / tapply(old$cpu, old$data, sum)
within <- all(new$shortfall <= 0.5)
sameK <- all(tapply(new$K, new$data, function(k) length(unique(k)) == 1L))
share <- all(new$reached >= 0.75 * new$searched)
lines <- c(
  "## 8. The search: reliability against time",
  "",
  sprintf(paste("Every data set with `nbcluster = 1:%d`, seeds %s, with the default search (`new`) and with the",
                "fixed restarts of earlier versions (`old`: `search = \"restarts\"`, `nb_restart = 3`,",
                "`nb_iter_stop = 100`, which reproduces their results exactly). `best`: the largest BIC of any run",
                "made for this table: a long analysis (`search = \"restarts\"`, 8 searched runs per K at patience",
                "200, seed 777) and every run of the analyses below. Per seed: `shortfall` = best minus the selected",
                "BIC; `K` = the selected K; `reached` = searched runs of the selected K within 0.5 of the best, out",
                "of the searched runs made for that K; `s` = mean CPU seconds of one analysis (one core)."),
          max(Ks), paste(range(seeds), collapse = "-")),
  sprintf("%d analyses on %d cores in %.0f s (wall), then the long analyses on %d threads in %.0f s.",
          length(tasks), cores, wall, cores, wall_long),
  "",
  md_table(summ),
  "",
  sprintf("CPU of all default analyses / CPU of all old ones: %.2f (per data set %s to %s).", ratio,
          fx2(min(per_set)), fx2(max(per_set))),
  sprintf("Default search: every selected BIC within 0.5 of the best known: %s; the same K for every seed: %s;",
          if (within) "yes" else "no", if (sameK) "yes" else "no"),
  sprintf("at least 3 of 4 of the searched runs of the selected K within 0.5 of the best: %s.",
          if (share) "yes" else "no"),
  "")
write_section("8-reliability", lines)
cat(lines, sep = "\n")
