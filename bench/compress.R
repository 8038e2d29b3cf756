# Compression of the data into distinct rows: runs the C++ timing program
# (hashing against the plain scan over the profiles found so far), writes
# the table, the growth exponents and bench/compress.png.
source(file.path(Sys.getenv("ZK_ROOT", "."), "bench", "common.R"))

prog <- file.path(build_dir, "compress_bench")
args <- if (quick) c("100000", "5000") else c("1000000", "20000")
raw <- system2(prog, args, stdout = TRUE)
status <- attr(raw, "status")
if (!is.null(status) && status != 0) stop("compress_bench failed (status ", status, ")")
res <- utils::read.csv(text = raw)
utils::write.csv(res, file.path(build_dir, "compress.csv"), row.names = FALSE)

hash <- res[res$method == "hash", ]
naive <- res[res$method == "naive", ]
expo <- function(df) growth_exponent(df$n, df$median_s)
big <- hash[hash$scenario == "pool" & hash$n == max(hash$n), ]
e_pool <- expo(hash[hash$scenario == "pool" & hash$n >= 1e4, ])
e_dist <- expo(hash[hash$scenario == "distinct" & hash$n >= 1e4, ])
e_naive_pool <- expo(naive[naive$scenario == "pool", ])
e_naive_dist <- expo(naive[naive$scenario == "distinct", ])

ns_row <- function(sc, n) {
  h <- hash[hash$scenario == sc & hash$n == n, ]
  1e9 * h$median_s[1] / n
}
both <- merge(naive[, c("scenario", "n", "median_s")], hash[, c("scenario", "n", "median_s")],
              by = c("scenario", "n"), suffixes = c("_naive", "_hash"))
both$ratio <- both$median_s_naive / both$median_s_hash

grDevices::png(file.path(plot_dir, "compress.png"), width = 800, height = 560, res = 110)
plot(NULL, log = "xy", xlim = range(res$n), ylim = range(res$median_s), xlab = "rows n (20 columns)",
     ylab = "median seconds", main = "Compression into distinct rows")
cols <- c(pool = "steelblue", distinct = "firebrick")
for (sc in names(cols)) {
  h <- hash[hash$scenario == sc, ]
  h <- h[order(h$n), ]
  lines(h$n, h$median_s, type = "b", pch = 19, col = cols[[sc]])
  g <- naive[naive$scenario == sc, ]
  g <- g[order(g$n), ]
  lines(g$n, g$median_s, type = "b", pch = 1, lty = 2, col = cols[[sc]])
}
legend("topleft", bty = "n", cex = 0.85, lty = c(1, 1, 2, 2), pch = c(19, 19, 1, 1), col = rep(cols, 2),
       legend = c("hashing, n/10 distinct", "hashing, all distinct", "plain scan, n/10 distinct",
                  "plain scan, all distinct"))
invisible(grDevices::dev.off())

tab <- hash[hash$n >= 1e4, c("scenario", "n", "distinct", "reps", "median_s", "min_s", "max_s")]
tab <- tab[order(tab$scenario, tab$n), ]
tab$median <- fmt_s(tab$median_s)
tab$range <- paste(fmt_s(tab$min_s), "–", fmt_s(tab$max_s))
tab$ns_per_row <- 1e9 * tab$median_s / tab$n
cmp <- both[order(both$scenario, both$n), ]
cmp$plain_scan <- fmt_s(cmp$median_s_naive)
cmp$hashing <- fmt_s(cmp$median_s_hash)

write_section("1-compression", c(
  "## 1. Compression into distinct rows",
  "",
  "`datafile` numbers the distinct rows of the n × d code matrix in order of first appearance by hashing",
  "each row (expected O(n·d)). Program `bench/compress_bench.cpp` (g++ -O2, built against `src/datafile.cpp`)",
  "times it on 20 columns of 4 modalities, with rows drawn from a pool of n/10 random rows (about n/10",
  "distinct) and with every row distinct; before timing it checks on small matrices that hashing and the",
  "plain scan give the same profiles, counts and numbering. Medians of 3 to 21 repetitions after a warm-up.",
  "",
  sprintf("**10^6 rows × 20 columns with %d distinct rows: %s** (median of %d; range %s).",
          big$distinct, fmt_s(big$median_s), big$reps, paste(fmt_s(big$min_s), "–", fmt_s(big$max_s))),
  "",
  md_table(tab[, c("scenario", "n", "distinct", "reps", "median", "range", "ns_per_row")]),
  "",
  sprintf(paste("Growth exponent (slope of log time on log n, 10^4 … 10^6): **%.2f** with n/10 distinct rows,",
                "**%.2f** with all rows distinct. The work per row is constant; the time per row rises from %.0f to",
                "%.0f ns (n/10 distinct) and from %.0f to %.0f ns (all distinct) because at 10^6 rows the matrix",
                "(80 MB) and the hash table no longer fit in the caches, and a repeated row is compared with its",
                "profile's first row, d columns far apart in memory. The plain scan over the profiles found so far",
                "grows as n^%.2f (n/10 distinct) and n^%.2f (all distinct) on 10^3 … 2·10^4 rows:"), e_pool, e_dist,
          ns_row("pool", 1e4), ns_row("pool", max(hash$n)), ns_row("distinct", 1e4), ns_row("distinct", max(hash$n)),
          e_naive_pool, e_naive_dist),
  "",
  md_table(cmp[, c("scenario", "n", "plain_scan", "hashing", "ratio")]),
  "",
  "![compression](compress.png)"
))
