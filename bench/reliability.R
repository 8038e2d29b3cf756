# Quality against time of the default analysis of zelkora(), 5 seeds each,
# on the shipped data sets, the two simulated block data sets of
# defaults.R, the first 300 rows of mlbench's DNA and two outside survey
# data sets (mlbench's Soybean with missing answers as a level of their
# own, without the diagnosis, nbcluster = 1:6; FactoMineR's tea without its
# numeric column); nbcluster = 1:4 elsewhere.
#
# Side by side: `new` is the default analysis of the package installed in
# the library paths of this process; `base` the default analysis of the
# package installed in ZK_BASE_LIB (an earlier commit, built with
# `R CMD INSTALL -l <dir> .` from its checkout), or, without ZK_BASE_LIB,
# the fixed restarts of earlier versions (search = "restarts" with
# nb_restart = 3, nb_iter_stop = 100, which gives their results exactly).
# Every analysis runs on one thread in a fresh R process (callr) of its
# own library, all of them interleaved in one pool of `cores` workers, so
# that both see the same machine.
#
# Best known: the largest BIC of any run made here, over a long analysis
# (search = "restarts", 8 searched runs per K, patience 200) and every run
# of the analyses. For each setting and seed: the shortfall of the
# selected BIC from the best known, the selected K, the share of the
# searched runs of the selected K within 0.5 of the best known, whether
# the message about runs that missed the best BIC came, and the CPU
# seconds of the analysis.
source(file.path(Sys.getenv("ZK_ROOT", "."), "bench", "common.R"))
options(Zelkora.future = FALSE)
cores <- as.integer(Sys.getenv("ZK_CORES", "6"))
seeds <- if (quick) 1:2 else 1:5
base_lib <- Sys.getenv("ZK_BASE_LIB")
base_name <- Sys.getenv("ZK_BASE_NAME", if (nzchar(base_lib)) "base" else "fixed restarts")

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
  sets$soybean <- soybean_frame()
  sets$tea <- tea_frame()
  sets$dna300 <- dna_frame(300)
}
if (quick) sets <- sets[c("carcinoma", "sim_blocks_K2")]
# Trials: ZK_SETS keeps some data sets (names separated by commas), and
# ZK_NEW_ARGS gives `new` more arguments of zelkora(), written as in a call
# (for example "control = Zelkora::zelkora_control(merge_splits = 6)").
if (nzchar(Sys.getenv("ZK_SETS"))) sets <- sets[intersect(strsplit(Sys.getenv("ZK_SETS"), ",")[[1]], names(sets))]
new_args <- eval(parse(text = sprintf("list(%s)", Sys.getenv("ZK_NEW_ARGS"))))
Ks_of <- function(nm) if (quick) 1:2 else if (nm == "soybean") 1:6 else 1:4

settings <- list(new = list(args = c(list(threads = 1), new_args), lib = .libPaths()),
                 base = if (nzchar(base_lib)) list(args = list(threads = 1), lib = c(base_lib, .libPaths())) else
                   list(args = list(search = "restarts", nb_restart = 3, nb_iter_stop = 100, threads = 1),
                        lib = .libPaths()),
                 long = list(args = list(search = "restarts", nb_restart = 7, nb_iter_stop = 200, threads = cores),
                             lib = .libPaths()))

# One analysis in a fresh R process of the setting's library: its CPU
# seconds (user + system of that process), selected K and BIC, criteria,
# and whether a message said that runs missed the best BIC.
run_one <- function(nm, setting, seed) {
  st <- settings[[setting]]
  callr::r(function(x, Ks, seed, args) {
    suppressPackageStartupMessages(library(Zelkora))
    options(Zelkora.future = FALSE)
    msgs <- character()
    t0 <- proc.time()
    f <- withCallingHandlers(suppressWarnings(do.call(zelkora, c(list(x, nbcluster = Ks, seed = seed), args))),
                             message = function(m) {
                               msgs <<- c(msgs, conditionMessage(m))
                               invokeRestart("muffleMessage")
                             })
    cpu <- sum((proc.time() - t0)[c(1, 2)])
    list(cpu = cpu, K = f$nbcluster, bic = f$bic, criteria = f$criteria,
         missed = any(grepl("searched runs reached the best BIC", msgs)),
         version = as.character(utils::packageVersion("Zelkora")),
         path = find.package("Zelkora"))
  }, args = list(sets[[nm]], Ks_of(nm), seed, st$args), libpath = st$lib)
}
tasks <- list()
for (nm in names(sets))
  for (s in seeds) for (st in c("new", "base")) tasks[[length(tasks) + 1L]] <- list(data = nm, setting = st, seed = s)
size <- vapply(tasks, function(t) nrow(unique(sets[[t$data]])) * ncol(sets[[t$data]]) * max(Ks_of(t$data)), 0)
tasks <- tasks[order(-size)]

one <- function(t) {
  r <- run_one(t$data, t$setting, t$seed)
  c(list(task = t), r)
}
message(sprintf("bench reliability: %d analyses on %d cores (base: %s)", length(tasks), cores, base_name))
t_all <- Sys.time()
out <- parallel::mclapply(tasks, function(t) tryCatch(one(t), error = function(e) conditionMessage(e)),
                          mc.cores = cores, mc.preschedule = FALSE)
wall <- as.numeric(difftime(Sys.time(), t_all, units = "secs"))
bad <- vapply(out, function(r) !is.list(r) || is.null(r$bic), FALSE)
if (any(bad)) stop("bench reliability: ", sum(bad), " analyses failed: ", format(out[bad][[1]]))
paths <- unique(vapply(out, function(r) paste(r$task$setting, r$path), ""))
message("bench reliability: packages ", paste(paths, collapse = "; "))
t_long <- Sys.time()
long <- if (quick) list() else lapply(names(sets), function(nm) {
  r <- run_one(nm, "long", 777L)
  c(list(task = list(data = nm, setting = "long", seed = 777L)), r)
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
  data.frame(data = t$data, setting = t$setting, seed = t$seed, bic = r$bic, shortfall = best[[t$data]] - r$bic,
             K = r$K, reached = sum(score(cr$bic[i]) >= best[[t$data]] - 0.5), searched = sum(i), missed = r$missed,
             cpu = r$cpu, stringsAsFactors = FALSE)
}))
saveRDS(list(rows = rows, best = best), file.path(build_dir, "reliability_table.rds"))

fx2 <- function(v) formatC(v, format = "f", digits = 2)
summ <- do.call(rbind, lapply(names(sets), function(nm) {
  one_set <- function(st) {
    r <- rows[rows$data == nm & rows$setting == st, ]
    r <- r[order(r$seed), ]
    list(shortfall = paste(fx2(r$shortfall), collapse = " "), K = paste(r$K, collapse = " "),
         reached = paste0(r$reached, "/", r$searched, collapse = " "), mean = mean(r$bic),
         spread = max(r$bic) - min(r$bic), missed = sum(r$missed), cpu = mean(r$cpu))
  }
  n <- one_set("new")
  o <- one_set("base")
  data.frame(data = nm, best = fx2(best[[nm]]), `mean new` = fx2(n$mean), `mean base` = fx2(o$mean),
             `shortfall new` = n$shortfall, `K new` = n$K, `reached new` = n$reached, `spread new` = fx2(n$spread),
             `missed new` = n$missed, `shortfall base` = o$shortfall, `K base` = o$K, `spread base` = fx2(o$spread),
             `missed base` = o$missed, `s new` = fx2(n$cpu), `s base` = fx2(o$cpu),
             `cpu new/base` = formatC(n$cpu / o$cpu, format = "f", digits = 3),
             check.names = FALSE, stringsAsFactors = FALSE)
}))
new <- rows[rows$setting == "new", ]
old <- rows[rows$setting == "base", ]
ratio <- sum(new$cpu) / sum(old$cpu)
mean_new <- tapply(new$bic, new$data, mean)
mean_old <- tapply(old$bic, old$data, mean)
lines <- c(
  "## 8. The search: reliability against time",
  "",
  sprintf(paste("Every data set with `nbcluster = 1:4` (Soybean 1:6), seeds %s, with the default analysis of this",
                "package (`new`) and that of %s (`base`). `best`: the largest BIC of any run made for this table: a",
                "long analysis (`search = \"restarts\"`, 8 searched runs per K at patience 200, seed 777) and every",
                "run of the analyses below. Per seed: `shortfall` = best minus the selected BIC; `K` = the selected",
                "K; `reached` = searched runs of the selected K within 0.5 of the best, out of the searched runs",
                "made for that K; `spread` = the largest minus the smallest selected BIC over the seeds; `missed` =",
                "analyses whose message said that searched runs missed the best BIC; `s` = mean CPU seconds of one",
                "analysis (one thread)."),
          paste(range(seeds), collapse = "-"), base_name),
  sprintf("%d analyses on %d cores in %.0f s (wall), then the long analyses on %d threads in %.0f s.",
          length(tasks), cores, wall, cores, wall_long),
  "",
  md_table(summ),
  "",
  sprintf("CPU of all new analyses / CPU of all base ones: %.3f.", ratio),
  sprintf(paste("Mean selected BIC at least base's on every data set, within 0.001 (the least gain the search",
                "counts): %s (smallest difference %s on %s)."),
          if (all(mean_new >= mean_old - 1e-3)) "yes" else "no", fx2(min(mean_new - mean_old)),
          names(which.min(mean_new - mean_old))),
  "")
write_section("8-reliability", lines)
cat(lines, sep = "\n")
