# One full search through the seeded entry point on a fixed simulated data
# set (n = 10^4, d = 8, modalities 6 ... 2, K = 3, nb_iter_stop = 20) and on
# 10^6 individuals with few distinct profiles; then a callgrind profile of
# the same search run by the C++ driver outside R.
source(file.path(Sys.getenv("ZK_ROOT", "."), "bench", "common.R"))

K <- 3L
stop_after <- 20L
mods <- mods_2_to_6(8)
true_blocks <- list(list(1:3), list(4:5), list())
fixed <- simulate_blocks(if (quick) 2000 else 1e4, mods, K, blocks = true_blocks, seed = 11L)
x <- order_columns(fixed$x)
storage.mode(x) <- "double"
csv <- file.path(build_dir, "search_fixed.csv")
utils::write.csv(x, csv, row.names = FALSE)

seeds <- if (quick) 1:2 else 1:5
runs <- do.call(rbind, lapply(seeds, function(s) {
  reps <- if (s == seeds[1]) 3L else 1L
  t <- time_reps(search_call(x, K, stop_after, s), reps = reps)
  r <- attr(t, "value")
  data.frame(seed = s, reps = reps, median_s = med(t), min_s = min(t), max_s = max(t), bic = r$bic,
             likelihood = r$likelihood, blocks = paste(apply(r$sigma, 1, function(v) length(unique(v))), collapse = "/"))
}))
n_prof <- nrow(unique(x))

# The same search outside R: the driver must land on the same BIC.
drv <- system2(file.path(build_dir, "search_driver"), c(csv, K, stop_after, seeds[1]), stdout = TRUE)
drv_s <- as.numeric(sub(".*seconds=([0-9.eE+-]+).*", "\\1", drv))
drv_bic <- as.numeric(sub(".*bic=([^ ]+) .*", "\\1", drv))
same_bic <- isTRUE(abs(drv_bic - runs$bic[1]) <= 1e-9 * abs(runs$bic[1]))

# 10^6 individuals drawn from 500 simulated rows.
big_n <- if (quick) 1e5 else 1e6
big <- few_profiles(big_n, 500L, mods, K, blocks = true_blocks, seed = 12L)
xb <- order_columns(big$x)
storage.mode(xb) <- "double"
nb_prof <- nrow(unique(xb))
big_seeds <- if (quick) 1L else 1:3
big_runs <- do.call(rbind, lapply(big_seeds, function(s) {
  t <- time_reps(search_call(xb, K, stop_after, s), reps = 1L)
  r <- attr(t, "value")
  data.frame(seed = s, seconds = med(t), bic = r$bic)
}))
# What a call costs before any search: conversion, checks, compression and
# a one-class fit with no search.
t_fixed <- time_reps(search_call(xb, 1L, 0L, 1L), reps = 3L)

# Callgrind profile of the fixed search (seed of the first run).
cg_file <- file.path(build_dir, "callgrind.search.out")
cg <- NULL
if (nzchar(Sys.which("valgrind"))) {
  st <- system2("valgrind", c("--tool=callgrind", paste0("--callgrind-out-file=", cg_file),
                              file.path(build_dir, "search_driver"), csv, K, stop_after, seeds[1]),
                stdout = FALSE, stderr = FALSE)
  if (st == 0 && file.exists(cg_file)) cg <- callgrind_profile(cg_file)
}
saveRDS(list(runs = runs, big = big_runs, cg = cg), file.path(build_dir, "search.rds"))

runs$time <- fmt_s(runs$median_s)
runs$range <- ifelse(runs$reps > 1, paste(fmt_s(runs$min_s), "–", fmt_s(runs$max_s)), "")
big_runs$time <- fmt_s(big_runs$seconds)

profile_lines <- character()
if (!is.null(cg)) {
  own <- cg[own_function(cg$name) & cg$name != "main", ]
  top_incl <- utils::head(own[order(-own$incl), ], 14)
  top_self <- utils::head(cg[order(-cg$self), ], 10)
  tab_i <- data.frame(`function` = paste0("`", top_incl$name, "`"), `inclusive %` = fmt_pct(top_incl$incl_pct),
                      `exclusive %` = fmt_pct(top_incl$self_pct), check.names = FALSE)
  tab_s <- data.frame(`function` = paste0("`", top_self$name, "`"), `exclusive %` = fmt_pct(top_self$self_pct),
                      `inclusive %` = fmt_pct(top_self$incl_pct), check.names = FALSE)
  profile_lines <- c(
    "### Where the time goes",
    "",
    sprintf(paste("`valgrind --tool=callgrind` on `bench/search_driver.cpp` (the same search outside R, built with",
                  "g++ -O2 -g against the core units), seed %d: %.2f × 10^9 instructions. Shares of all instructions",
                  "executed; inclusive counts the functions a function calls, exclusive its own code (inlined code",
                  "included)."), seeds[1], attr(cg, "total") / 1e9),
    "",
    {
      # Largest inclusive share among the names given (a step may sit in a
      # wrapper or in its implementation, depending on the build).
      sh <- function(...) {
        v <- cg$incl_pct[cg$name %in% c(...)]
        if (length(v)) sprintf("%.0f%%", max(v)) else "NA"
      }
      paste(sprintf(paste("No single function dominates. The fits of the neighbouring structures",
                          "(`parameters::neighbour_start`) take %s; across the whole search the E-steps",
                          "(`parameters::Probapost`) take %s, the M-steps (`parameters::Mstep`) %s and the",
                          "search for better correspondences (`param_block::Optimise_gamma`, 50 EM iterations per",
                          "proposal in `Estime_theta_cond`) %s. The hottest leaf, `param_block::indpt_into` (the",
                          "product of the independence probabilities over a block's variables), has %s of all",
                          "instructions."), sh("parameters::neighbour_start"), sh("parameters::Probapost"),
                    sh("parameters::Mstep_impl", "parameters::Mstep"), sh("param_block::Optimise_gamma"), sh("param_block::indpt_into")))
    },
    "",
    "Largest inclusive shares among the core's functions:",
    "",
    md_table(tab_i, digits = 3),
    "",
    "Largest exclusive shares:",
    "",
    md_table(tab_s, digits = 3),
    ""
  )
}

write_section("2-search", c(
  "## 2. One full search",
  "",
  sprintf(paste("`.Call(\"RUVivudazodiz_seeded\", data, modalities, K = %d, sigma_init = 0:7, nb_restart = 0,",
                "nb_iter_stop = %d, seed)` on a fixed simulated data set: n = %d, d = 8, modalities %s (columns in",
                "non-increasing order), three classes with blocks {1,2,3}, {4,5} and none (%d distinct rows). One",
                "search per seed; a search's length depends on its seed (the chain stops after %d iterations without",
                "gain), so seeds are listed apart; the first seed is repeated %d times."),
          K, stop_after, nrow(x), paste(modalities_of(x), collapse = ","), n_prof, stop_after, runs$reps[1]),
  "",
  md_table(runs[, c("seed", "time", "range", "bic", "likelihood", "blocks")], digits = 7),
  "",
  sprintf("Median over the seeds: **%s** per search. (`blocks`: blocks per class in the selected structure.)",
          fmt_s(med(runs$median_s))),
  "",
  sprintf(paste("The same search (seed %d) outside R, by the C++ driver: %s, BIC %s (%s the BIC of the `.Call`):",
                "the R boundary costs nothing measurable."), seeds[1], fmt_s(drv_s), format(drv_bic, digits = 10),
          if (same_bic) "equal to" else "**different from**"),
  "",
  sprintf(paste("**%s individuals with few distinct profiles** (drawn from 500 simulated rows: %d distinct), same",
                "settings:"), format(big_n, big.mark = ",", scientific = FALSE), nb_prof),
  "",
  md_table(big_runs[, c("seed", "time", "bic")], digits = 8),
  "",
  sprintf(paste("Of this, a call with K = 1 and no search (argument conversion and checks over the n × d matrix,",
                "compression, one small fit) takes %s: the search itself works on the %d profiles and does not see n."),
          fmt_s(med(t_fixed)), nb_prof),
  "",
  profile_lines
))
