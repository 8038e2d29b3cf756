# How the cost of one search grows: with the number of individuals n (few
# and many distinct profiles), with the number of variables d and with the
# number of classes K. Each point is one search (nb_iter_stop = 5, every
# variable alone at the start) run by the C++ driver, which also counts the
# search iterations: a search's length is random, so the cost per iteration
# is the figure that scales cleanly; the whole search time is given too.
source(file.path(Sys.getenv("ZK_ROOT", "."), "bench", "common.R"))

driver <- file.path(build_dir, "search_driver")
stop_after <- 5L

write_bin <- function(x, file) {
  con <- file(file, "wb")
  on.exit(close(con))
  writeBin(as.integer(dim(x)), con, size = 4L)
  writeBin(as.integer(x), con, size = 4L)
}

one_search <- function(x, K, seed = 1L) {
  f <- file.path(build_dir, "scaling_data.bin")
  write_bin(x, f)
  out <- system2(driver, c(f, K, stop_after, seed), stdout = TRUE)
  num <- function(key) as.numeric(sub(paste0(".*", key, "=([^ ]+).*"), "\\1", out))
  data.frame(profiles = num("profiles"), iterations = num("iterations"), seconds = num("seconds"), bic = num("bic"))
}

q <- quick
pts <- list()
add <- function(series, size, x, K, seeds = 1L) {
  message(sprintf("bench scaling: %s %s", series, format(size, scientific = FALSE)))
  xo <- order_columns(x)
  r <- do.call(rbind, lapply(seeds, function(s) one_search(xo, K, s)))
  storage.mode(xo) <- "double"
  pts[[length(pts) + 1L]] <<- data.frame(series = series, size = size, n = nrow(x), d = ncol(x), K = K,
                                         profiles = r$profiles[1], iterations = sum(r$iterations),
                                         seconds = med(r$seconds), per_iter = sum(r$seconds) / sum(r$iterations),
                                         em_iter = em_iteration_cost(xo, K), stringsAsFactors = FALSE)
}

mods10 <- mods_2_to_6(10)
ns <- if (q) c(1e3, 1e4) else c(1e3, 1e4, 1e5, 1e6)
for (n in ns) {
  add("n, few profiles", n, few_profiles(n, 500L, mods10, 3L, seed = 41L)$x, 3L, seeds = 1:2)
}
for (n in ns) {
  # Near-uniform class profiles: distinct rows grow with n up to the
  # 518,400 possible rows.
  add("n, many profiles", n, simulate_lcm(n, mods10, 3L, conc = 5, seed = 42L)$x, 3L, seeds = if (n >= 1e5) 1L else 1:2)
}
ds <- if (q) c(5, 10) else c(5, 10, 20, 40)
n_d <- if (q) 2000 else 1e4
for (d in ds) add("d", d, simulate_lcm(n_d, mods_2_to_6(d), 3L, conc = 0.5, seed = 43L)$x, 3L, seeds = 1:3)
Kv <- if (q) c(1, 2) else c(1, 2, 3, 4, 6, 8)
for (K in Kv) add("K", K, simulate_lcm(n_d, mods_2_to_6(8), 4L, conc = 0.5, seed = 44L)$x, K, seeds = 1:3)

res <- do.call(rbind, pts)
saveRDS(res, file.path(build_dir, "scaling.rds"))
utils::write.csv(res, file.path(build_dir, "scaling.csv"), row.names = FALSE)

series <- unique(res$series)
# Exponents: in n for the per-iteration cost and the search time; in the
# number of distinct profiles as well for the n series.
ex <- do.call(rbind, lapply(series, function(s) {
  r <- res[res$series == s & res$size > (if (s == "K") 1 else 0), ]
  data.frame(series = s, range = paste(format(min(r$size), scientific = FALSE), "…",
                                       format(max(r$size), scientific = FALSE)),
             search = growth_exponent(r$size, r$seconds), per_search_iteration = growth_exponent(r$size, r$per_iter),
             per_EM_iteration = growth_exponent(r$size, r$em_iter),
             per_EM_iteration_and_profile = growth_exponent(r$size, r$em_iter / r$profiles),
             per_EM_iteration_vs_profiles = if (s == "n, many profiles") growth_exponent(r$profiles, r$em_iter) else NA,
             stringsAsFactors = FALSE)
}))

grDevices::png(file.path(plot_dir, "scaling.png"), width = 1200, height = 420, res = 110)
op <- graphics::par(mfrow = c(1, 3), mar = c(4.2, 4.2, 2.5, 1))
panel <- function(ss, xlab, main, cols) {
  r <- res[res$series %in% ss & res$size > 0, ]
  plot(NULL, log = "xy", xlim = range(r$size), ylim = range(c(r$em_iter, r$per_iter, r$seconds)), xlab = xlab,
       ylab = "seconds", main = main)
  for (i in seq_along(ss)) {
    s <- r[r$series == ss[i], ]
    lines(s$size, s$seconds, type = "b", pch = 19, col = cols[i])
    lines(s$size, s$per_iter, type = "b", pch = 1, lty = 2, col = cols[i])
    lines(s$size, s$em_iter, type = "b", pch = 2, lty = 3, col = cols[i])
  }
  legend("topleft", bty = "n", cex = 0.75, col = rep(cols, each = 3), lty = rep(1:3, length(ss)),
         pch = rep(c(19, 1, 2), length(ss)),
         legend = as.vector(t(outer(ss, c("search", "per search iteration", "per EM iteration"), paste))))
}
panel(c("n, few profiles", "n, many profiles"), "individuals n (d = 10, K = 3)", "Growth in n",
      c("steelblue", "firebrick"))
panel("d", sprintf("variables d (n = %s, K = 3)", format(n_d, scientific = FALSE)), "Growth in d", "darkgreen")
panel("K", sprintf("classes K (n = %s, d = 8)", format(n_d, scientific = FALSE)), "Growth in K", "purple")
graphics::par(op)
invisible(grDevices::dev.off())

tab <- res
tab$search <- fmt_s(tab$seconds)
tab$`per search iteration` <- fmt_s(tab$per_iter)
tab$`per EM iteration` <- fmt_s(tab$em_iter)
ex[, 3:7] <- lapply(ex[, 3:7], function(v) fx(v, 2))
write_section("5-scaling", c(
  "## 5. Scaling of one search",
  "",
  sprintf(paste("One search (`bench/search_driver.cpp`, the seeded search outside R; every variable alone at the",
                "start, nb_iter_stop = %d, no further runs) per seed: seeds 1 and 2 for the n series (seed 1 alone",
                "for many profiles at 10^5 and 10^6), 1 to 3 for the d and K series; `iterations` are summed over",
                "the seeds and `search` is their median. A search's length is random (it stops after %d iterations without gain), so",
                "besides the search time the cost per search iteration (all seconds / all iterations, the initial",
                "fit included) is given; it still depends on the structures the chain visits (larger blocks cost",
                "more). `per EM iteration`: one EM iteration of the latent class structure on the same data (internal",
                "fit entry, forced iterations, difference of medians), the cost unit of every fit the search makes;",
                "it scales cleanly. n series: d = 10 (6,6,5,5,4,4,3,3,2,2",
                "modalities), K = 3; few profiles = individuals drawn from 500 simulated rows; many = near-uniform",
                "classes, distinct rows growing with n towards the 518,400 possible. d series: n = %s, modalities",
                "6 … 2 repeated. K series: n = %s, d = 8, data of 4 classes."),
          stop_after, stop_after, format(n_d, scientific = FALSE), format(n_d, scientific = FALSE)),
  "",
  md_table(tab[, c("series", "size", "n", "d", "K", "profiles", "iterations", "search", "per search iteration",
                   "per EM iteration")]),
  "",
  paste("Growth exponents (slope of log cost on log size; for K from K = 2 on). `per_EM_iteration_and_profile`",
        "divides by the number of distinct profiles; the last column is the slope against the number of distinct",
        "profiles, for the many-profile series:"),
  "",
  md_table(ex),
  "",
  "![scaling](scaling.png)",
  ""
))
