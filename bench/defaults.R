# Quality against time for the settings of zelkora(): nb_restart, nb_iter_stop
# and the polishing tolerance, on the shipped data sets and on simulated
# data with known structure, nbcluster = 1:4.
#
# A zelkora() analysis is, for every K, 1 + nb_restart searched runs and as
# many independence runs (every variable alone, no search), each one call
# of the internal fit entry, polished; the largest polished BIC over all
# runs and K is selected. So a pool of runs per data set, K and patience,
# each polished to a tight tolerance (1e-10) with its log-likelihood trace
# kept, gives the selected BIC of every setting: nb_restart = r takes the
# first r + 1 runs of a replicate's seeds, and a looser tolerance stops the
# trace at the first iteration whose gain falls below it (the polishing is
# deterministic given the structure found, which does not depend on the
# tolerance). Replicates use disjoint seeds.
#
# Then, for every shipped data set, the BIC that zelkora(nbcluster = 1:4)
# selects with its defaults beside the best latent class BIC over K = 1 ... 4
# (our independence fits from every start of the pool, and poLCA with 10
# random starts).
source(file.path(Sys.getenv("ZK_ROOT", "."), "bench", "common.R"))
suppressPackageStartupMessages(library(poLCA))

Ks <- 1:4
patience <- if (quick) c(5L, 20L) else c(5L, 10L, 20L, 50L, 100L)
restarts <- if (quick) 0:1 else c(0L, 1L, 3L)
tols <- c(1e-2, 1e-4, 1e-6, 1e-8, 1e-10)
R <- max(restarts) + 1L          # runs per replicate
G <- if (quick) 2L else 4L       # replicates
tight <- 1e-10
maxit <- 5000L
cores <- max(1L, min(8L, parallel::detectCores() - 1L))

sets <- lapply(shipped_sets(), order_columns)
dep_mods <- c(5L, 4L, 4L, 3L, 2L, 2L)
n_sim <- if (quick) 300 else 1000
sim1 <- simulate_blocks(n_sim, dep_mods, 2L, blocks = list(list(1:3), list(4:6)), rho = 0.6, conc = 0.7, seed = 51L)
sim2 <- simulate_blocks(n_sim, dep_mods, 3L, blocks = list(list(c(1, 2)), list(3:5), list()), rho = 0.6,
                        conc = 0.7, seed = 52L)
sets$sim_blocks_K2 <- order_columns(sim1$x)
sets$sim_blocks_K3 <- order_columns(sim2$x)
for (nm in names(sets)) storage.mode(sets[[nm]]) <- "double"

# One polished run: the search's BIC, the polishing trace, the penalty, the
# seconds of the whole call.
one_run <- function(task) {
  x <- sets[[task$data]]
  t0 <- Sys.time()
  r <- fit_call(x, task$K, task$p, task$seed, tol = tight, maxit = maxit)
  secs <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
  list(task = task, secs = secs, trace = r$polish$loglik, penalty = r$likelihood - r$bic,
       search_bic = r$search_bic)
}

tasks <- list()
for (nm in names(sets)) for (K in Ks) {
  for (g in seq_len(G)) for (i in seq_len(R)) {
    seed <- 1000L * g + i
    tasks[[length(tasks) + 1L]] <- list(data = nm, K = K, p = 0L, g = g, i = i, seed = seed + 500L)
    for (p in patience) tasks[[length(tasks) + 1L]] <- list(data = nm, K = K, p = p, g = g, i = i, seed = seed)
  }
}
# Longest first, so that the workers stay busy.
cost <- vapply(tasks, function(t) nrow(sets[[t$data]]) * t$K * (1 + t$p), 0)
tasks <- tasks[order(-cost)]
message(sprintf("bench defaults: %d runs on %d cores", length(tasks), cores))
t_all <- Sys.time()
runs <- if (cores > 1L) parallel::mclapply(tasks, one_run, mc.cores = cores, mc.preschedule = FALSE) else
  lapply(tasks, one_run)
wall <- as.numeric(difftime(Sys.time(), t_all, units = "secs"))
bad <- vapply(runs, function(r) inherits(r, "try-error") || is.null(r$trace), FALSE)
if (any(bad)) stop("bench defaults: ", sum(bad), " runs failed: ", paste(unlist(runs[bad][1]), collapse = " "))

# Polished BIC and iterations of a run at tolerance tol (and cap).
at_tol <- function(run, tol, cap = maxit) {
  ll <- run$trace
  gains <- diff(ll)
  stop_at <- which(gains < tol)
  it <- if (length(stop_at)) min(stop_at[1], cap) else min(length(gains), cap)
  b <- ll[it + 1L] - run$penalty
  # As zelkora() compares them: a BIC that is not a number loses.
  c(bic = if (is.na(b)) -Inf else b, iterations = it)
}

flat <- do.call(rbind, lapply(runs, function(r) {
  t <- r$task
  v <- vapply(tols, function(tl) at_tol(r, tl), c(bic = 0, iterations = 0))
  data.frame(data = t$data, K = t$K, p = t$p, g = t$g, i = t$i, secs = r$secs, search_bic = r$search_bic,
             tol = tols, bic = v["bic", ], iterations = v["iterations", ], stringsAsFactors = FALSE)
}))
saveRDS(flat, file.path(build_dir, "defaults_runs.rds"))
nan_runs <- unique(flat[!is.finite(flat$bic), c("data", "K", "p", "g", "i")])

# Selected BIC and cost of one analysis: data set, replicate, patience,
# restarts, tolerance. The seconds count the search runs at the tight
# tolerance; the polishing share of a looser tolerance is given in
# iterations.
best_any <- tapply(flat$bic, flat$data, max)
sel <- list()
for (nm in names(sets)) for (g in seq_len(G)) for (p in patience) for (r in restarts) for (tl in tols) {
  f <- flat[flat$data == nm & flat$g == g & flat$i <= r + 1L & flat$tol == tl & (flat$p == p | flat$p == 0L), ]
  sel[[length(sel) + 1L]] <- data.frame(data = nm, g = g, p = p, r = r, tol = tl, bic = max(f$bic),
                                        secs = sum(f$secs), iterations = sum(f$iterations),
                                        shortfall = best_any[[nm]] - max(f$bic), stringsAsFactors = FALSE)
}
sel <- do.call(rbind, sel)
saveRDS(sel, file.path(build_dir, "defaults_selected.rds"))

sel$group <- ifelse(startsWith(sel$data, "sim_"), "simulated", "shipped")

# The smallest settings after which more patience, or more runs, or a
# tighter tolerance, raise the selected BIC by less than 0.5 on average.
gain_after <- function(sub, key) {
  v <- sort(unique(sub[[key]]))
  vapply(v, function(a) {
    m0 <- mean(sub$bic[sub[[key]] == a])
    max(vapply(v[v >= a], function(b) mean(sub$bic[sub[[key]] == b]) - m0, 0))
  }, 0)
}
choose <- function(sub, key) {
  v <- sort(unique(sub[[key]]))
  v[which(gain_after(sub, key) < 0.5)[1]]
}
# One table over the values of `key` (the other settings fixed by `sub`).
# For the tolerance the key is -tol, so that larger means more effort.
settings_table <- function(sub, key, label, cost = "secs") {
  v <- sort(unique(sub[[key]]))
  m <- function(g, col) vapply(v, function(a) mean(sub[[col]][sub[[key]] == a & (g == "all" | sub$group == g)]), 0)
  out <- data.frame(value = if (key == "neg") format(-v, scientific = TRUE) else v,
                    shipped = fx(m("shipped", "shortfall"), 3), simulated = fx(m("simulated", "shortfall"), 3),
                    all = fx(m("all", "shortfall"), 3),
                    cost = if (cost == "secs") fx(m("all", "secs")) else as.character(round(m("all", "iterations"))),
                    gain_shipped = fx(gain_after(sub[sub$group == "shipped", ], key), 3),
                    gain_all = fx(gain_after(sub, key), 3), stringsAsFactors = FALSE)
  names(out) <- c(label, "shortfall, shipped", "shortfall, simulated", "shortfall, all",
                  if (cost == "secs") "seconds (all)" else "polishing iterations (all)",
                  "gain after, shipped", "gain after, all")
  out
}
sel$neg <- -sel$tol
r_mid <- if (1L %in% restarts) 1L else max(restarts)
pick <- function(g) {
  s0 <- if (g == "all") sel else sel[sel$group == g, ]
  p <- choose(s0[s0$r == r_mid & s0$tol == tight, ], "p")
  r <- choose(s0[s0$p == p & s0$tol == tight, ], "r")
  tl <- -choose(s0[s0$p == p & s0$r == r, ], "neg")
  list(p = p, r = r, tol = tl)
}
ch_all <- pick("all")
ch_ship <- pick("shipped")
p_choice <- ch_all$p
r_choice <- ch_all$r
tab_p <- settings_table(sel[sel$r == r_mid & sel$tol == tight, ], "p", "nb_iter_stop")
tab_r <- settings_table(sel[sel$p == p_choice & sel$tol == tight, ], "r", "nb_restart")
tab_t <- settings_table(sel[sel$p == p_choice & sel$r == r_choice, ], "neg", "polish_tol", cost = "iterations")

# By data set at the chosen patience: shortfall for every nb_restart.
by_set <- stats::aggregate(shortfall ~ data + r, data = sel[sel$p == p_choice & sel$tol == tight, ], FUN = mean)
by_set <- stats::reshape(by_set, idvar = "data", timevar = "r", direction = "wide")
names(by_set) <- sub("shortfall\\.", "nb_restart = ", names(by_set))
for (v in names(by_set)[-1]) by_set[[v]] <- fx(by_set[[v]], 2)

# ---------------------------------------------------------------------------
# zelkora() with its defaults against the best latent class BIC.
shipped <- names(shipped_sets())
lcm_ours <- tapply(flat$bic[flat$p == 0L & flat$tol == tight & flat$data %in% shipped],
                   flat$data[flat$p == 0L & flat$tol == tight & flat$data %in% shipped], max)
cmp <- do.call(rbind, lapply(shipped, function(nm) {
  x <- sets[[nm]]
  df <- as.data.frame(x)
  names(df) <- paste0("V", seq_len(ncol(df)))
  df[] <- lapply(df, as.integer)
  f <- stats::as.formula(paste0("cbind(", paste(names(df), collapse = ", "), ") ~ 1"))
  set.seed(3)
  pb <- max(vapply(Ks, function(K) -poLCA(f, df, nclass = K, nrep = if (K == 1) 1 else 5, maxiter = 2000,
                                          verbose = FALSE, calc.se = FALSE)$bic / 2, 0))
  dff <- as.data.frame(lapply(df, function(v) factor(v, levels = seq_len(max(v)))))
  zs <- lapply(1:3, function(s) {
    t0 <- Sys.time()
    z <- suppressMessages(suppressWarnings(zelkora(dff, nbcluster = Ks, seed = s)))
    list(z = z, secs = as.numeric(difftime(Sys.time(), t0, units = "secs")))
  })
  zb <- vapply(zs, function(v) v$z$bic, 0)
  best_lcm <- max(lcm_ours[[nm]], pb)
  data.frame(data = nm, `zelkora BIC (seed 1)` = fx(zb[1], 3), `min over seeds 1-3` = fx(min(zb), 3),
             K = zs[[1]]$z$nbcluster, blocks = sum(apply(zs[[1]]$z$sigma, 1, function(v) length(unique(v)))),
             `best latent class BIC` = fx(best_lcm, 3), `LC BIC ours` = fx(lcm_ours[[nm]], 3), `LC BIC poLCA` = fx(pb, 3),
             `min − best LC` = fx(min(zb) - best_lcm, 4), `at least?` = min(zb) >= best_lcm - 1e-3,
             `seconds per call` = fx(mean(vapply(zs, `[[`, 0, "secs"))), check.names = FALSE)
}))
saveRDS(cmp, file.path(build_dir, "defaults_compare.rds"))

fmls <- formals(zelkora)
cur <- sprintf("nb_restart = %s, nb_iter_stop = %s, polish_tol = %s, polish_maxit = %s", fmls$nb_restart,
               fmls$nb_iter_stop, format(eval(fmls$polish_tol)), fmls$polish_maxit)
write_section("6-defaults", c(
  "## 6. Defaults of zelkora(): quality against time",
  "",
  sprintf(paste("Data: the %d shipped data sets and two simulated sets with known block structure (n = %d, 6",
                "variables of 5,4,4,3,2,2 modalities; 2 classes with blocks {1,2,3} | {4,5,6}, and 3 classes with",
                "{1,2} | {3,4,5} | none; dependency weight 0.6). nbcluster = 1:4. For every data set, K and",
                "nb_iter_stop, %d replicates × %d runs (disjoint seeds), searched and independence, each polished",
                "to 1e-10 with its trace kept; a setting's selected BIC is computed from these runs exactly as",
                "zelkora() selects (see the head of `bench/defaults.R`). %d runs in %.0f s on %d cores."),
          length(shipped), n_sim, G, R, length(runs), wall, cores),
  "",
  paste("`shortfall`: best BIC found on the data set by any run minus the selected BIC, averaged over",
        "replicates and over the shipped sets, the simulated sets, or all. `gain after`: the largest average",
        "rise of the selected BIC that any larger setting brings. `seconds`: all runs of one analysis (search",
        "and polishing to 1e-10), averaged over all sets."),
  "",
  sprintf("Patience (nb_restart = %d, polish_tol = 1e-10):", r_mid),
  "",
  md_table(tab_p),
  "",
  sprintf("Runs (nb_iter_stop = %d, polish_tol = 1e-10):", p_choice),
  "",
  md_table(tab_r),
  "",
  sprintf("Polishing tolerance (nb_iter_stop = %d, nb_restart = %d); iterations summed over the runs of one analysis:",
          p_choice, r_choice),
  "",
  md_table(tab_t),
  "",
  sprintf("Shortfall by data set, nb_iter_stop = %d, polish_tol = 1e-10:", p_choice),
  "",
  md_table(by_set),
  "",
  if (nrow(nan_runs)) sprintf(paste("%d of %d runs ended with a log-likelihood that is not a number after",
                                    "polishing (%s); they count as minus infinity, as in zelkora()."),
                              nrow(nan_runs), length(runs),
                              paste(sprintf("%s K = %d nb_iter_stop = %d", nan_runs$data, nan_runs$K, nan_runs$p),
                                    collapse = "; ")) else "No polished run ended with a log-likelihood that is not a number.",
  "",
  sprintf(paste("**Measured choice** (smallest setting after which more patience, more runs or a tighter tolerance",
                "raise the selected BIC by less than 0.5 on average; patience chosen at nb_restart = %d, then runs,",
                "then tolerance): over all data sets nb_iter_stop = %d, nb_restart = %d, polish_tol = %s; over the",
                "shipped sets alone nb_iter_stop = %d, nb_restart = %d, polish_tol = %s. The installed zelkora()",
                "defaults are %s."), r_mid, ch_all$p, ch_all$r, format(ch_all$tol), ch_ship$p, ch_ship$r,
          format(ch_ship$tol), cur),
  "",
  "### Selected BIC with the defaults against the best latent class model",
  "",
  paste("`zelkora(data, nbcluster = 1:4)` with its defaults, seeds 1, 2, 3, against the best latent class BIC",
        "over K = 1 … 4: the largest of our independence fits over all starts of the pool above",
        sprintf("(%d per K, polished to 1e-10) and poLCA with 5 random starts per K.", G * R),
        "`at least?`: the smallest of the three selected BICs is at least the best latent class BIC, within 0.001",
        "(the default tolerance stops the polishing a little before full convergence)."),
  "",
  md_table(cmp, digits = 7),
  ""
))
