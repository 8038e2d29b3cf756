# Helpers shared by the benchmark scripts: where things go, timing with
# repetitions, a simulator of the block mixture (and of the latent class
# model as its special case), the adjusted Rand index, the shipped data
# sets, and small Markdown writers. Sourced by every bench/*.R script.

bench_dir <- normalizePath(file.path(Sys.getenv("ZK_ROOT", "."), "bench"), mustWork = FALSE)
build_dir <- normalizePath(file.path(Sys.getenv("ZK_ROOT", "."), "build", "bench"), mustWork = FALSE)
section_dir <- file.path(build_dir, "sections")
dir.create(section_dir, recursive = TRUE, showWarnings = FALSE)
data_dir <- Sys.getenv("ZK_DATA", file.path(Sys.getenv("ZK_ROOT", "."), "..", "shared", "data"))
# ZK_QUICK=1 shrinks every benchmark to a smoke test of the scripts.
quick <- identical(Sys.getenv("ZK_QUICK"), "1")
# Plots go beside RESULTS.md, or to the build folder in a smoke run.
plot_dir <- if (quick) build_dir else bench_dir

suppressPackageStartupMessages(library(Zelkora))

# ---------------------------------------------------------------------------
# Timing

# Elapsed seconds (microsecond clock) of each of `reps` evaluations of `expr` (after one
# warm-up evaluation when warmup = TRUE); the value of the last one is kept
# in attribute "value".
time_reps <- function(expr, reps = 3L, warmup = FALSE, env = parent.frame()) {
  e <- substitute(expr)
  if (warmup) eval(e, env)
  t <- numeric(reps)
  v <- NULL
  for (r in seq_len(reps)) {
    gc(FALSE)
    t0 <- Sys.time()
    v <- eval(e, env)
    t[r] <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
  }
  structure(t, value = v)
}

med <- function(t) stats::median(as.numeric(t))

# Slope of log(y) on log(x): the growth exponent of a cost y in a size x.
growth_exponent <- function(x, y) {
  ok <- is.finite(log(x)) & is.finite(log(y))
  unname(stats::coef(stats::lm(log(y[ok]) ~ log(x[ok])))[2])
}

# ---------------------------------------------------------------------------
# Data

# Outside data sets (NULL when the package holding them is missing):
# mlbench's Soybean without the diagnosis, a missing answer a level of its
# own; FactoMineR's tea, its factor columns; the first `rows` rows of
# mlbench's DNA (all of them by default) without the class.
soybean_frame <- function() {
  if (!requireNamespace("mlbench", quietly = TRUE)) return(NULL)
  e <- new.env()
  utils::data("Soybean", package = "mlbench", envir = e)
  soy <- e$Soybean[, setdiff(names(e$Soybean), "Class")]
  as.data.frame(lapply(soy, function(v) {
    v <- as.character(v)
    v[is.na(v)] <- "(missing)"
    factor(v)
  }))
}
tea_frame <- function() {
  if (!requireNamespace("FactoMineR", quietly = TRUE)) return(NULL)
  e <- new.env()
  utils::data("tea", package = "FactoMineR", envir = e)
  e$tea[, vapply(e$tea, is.factor, TRUE)]
}
dna_frame <- function(rows = NULL) {
  if (!requireNamespace("mlbench", quietly = TRUE)) return(NULL)
  e <- new.env()
  utils::data("DNA", package = "mlbench", envir = e)
  x <- e$DNA[, setdiff(names(e$DNA), "Class")]
  if (is.null(rows)) x else x[seq_len(rows), ]
}

# Shipped data sets: name -> integer matrix of codes 1 ... m_j.
shipped_sets <- function() {
  files <- list.files(data_dir, pattern = "\\.csv$", full.names = TRUE)
  files <- files[!grepl("_patterns\\.csv$", files)]
  out <- lapply(files, function(f) {
    x <- as.matrix(utils::read.csv(f, check.names = FALSE))
    storage.mode(x) <- "integer"
    x
  })
  names(out) <- sub("\\.csv$", "", basename(files))
  out
}

modalities_of <- function(x) as.integer(apply(x, 2, max))

# Columns in non-increasing number of modalities (stable), as the core
# expects inside each block.
order_columns <- function(x) {
  o <- order(-modalities_of(x), seq_len(ncol(x)))
  x[, o, drop = FALSE]
}

rprob <- function(m, conc = 1) {
  g <- stats::rgamma(m, conc)
  if (sum(g) == 0) g[1] <- 1
  g / sum(g)
}

# Simulates n individuals of a K-class block mixture.
#   mods   : modalities of the variables (non-increasing within every block)
#   blocks : list over classes of lists of variable index vectors, each a
#            block of dependent variables (variables in no block are alone)
#   rho    : weight of the dependency part of every block
#   conc   : Dirichlet concentration of the class profiles (smaller = classes
#            more distinct)
# Returns list(x = integer matrix, class = true classes).
simulate_blocks <- function(n, mods, K, blocks = replicate(K, list(), simplify = FALSE), rho = 0.6,
                            conc = 0.5, props = rep(1 / K, K), seed = 1L) {
  set.seed(seed)
  d <- length(mods)
  z <- sample.int(K, n, replace = TRUE, prob = props)
  x <- matrix(0L, n, d)
  for (k in seq_len(K)) {
    idx <- which(z == k)
    nk <- length(idx)
    if (nk == 0) next
    for (j in seq_len(d)) x[idx, j] <- sample.int(mods[j], nk, replace = TRUE, prob = rprob(mods[j], conc))
    for (b in blocks[[k]]) {
      m0 <- mods[b[1]]
      tau <- rprob(m0, 1)
      # Correspondence: modality h of the first variable goes to a modality of
      # each other variable, onto where it has fewer modalities.
      delta <- sapply(b, function(j) {
        if (j == b[1]) return(seq_len(m0))
        f <- c(sample.int(mods[j]), sample.int(mods[j], max(0, m0 - mods[j]), replace = TRUE))
        f[seq_len(m0)]
      })
      dep <- stats::runif(nk) < rho
      h <- sample.int(m0, sum(dep), replace = TRUE, prob = tau)
      for (jj in seq_along(b)) x[idx[dep], b[jj]] <- as.integer(delta[h, jj])
    }
  }
  list(x = x, class = z)
}

# Latent class data: every variable alone in its block.
simulate_lcm <- function(n, mods, K, conc = 0.5, seed = 1L) simulate_blocks(n, mods, K, conc = conc, seed = seed)

# n individuals drawn with replacement from `pool` rows of a simulated set:
# many individuals, few distinct profiles.
few_profiles <- function(n, pool, mods, K, seed = 1L, ...) {
  s <- simulate_blocks(pool, mods, K, seed = seed, ...)
  set.seed(seed + 1L)
  pick <- sample.int(pool, n, replace = TRUE)
  list(x = s$x[pick, , drop = FALSE], class = s$class[pick])
}

# Modalities 2 ... 6 for d variables, in non-increasing order.
mods_2_to_6 <- function(d) sort(rep_len(c(6L, 5L, 4L, 3L, 2L), d), decreasing = TRUE)

# ---------------------------------------------------------------------------
# Fits

# One search through the seeded entry point; every variable starts alone.
search_call <- function(x, K, nb_iter_stop, seed, nb_restart = 0L) {
  .Call("RUVivudazodiz_seeded", x, as.numeric(modalities_of(x)), as.integer(K), as.numeric(0:(ncol(x) - 1L)),
        as.integer(nb_restart), as.integer(nb_iter_stop), as.integer(seed), PACKAGE = "Zelkora")
}

# One search run then EM continued on its best structure (the internal
# entry of the package's own functions). nb_iter_stop = 0: no search, the
# structure given by sigma is fitted as it is.
fit_call <- function(x, K, nb_iter_stop, seed, tol = 1e-8, maxit = 5000L, sigma = 0:(ncol(x) - 1L)) {
  .Call("zelkora_fit", x, as.numeric(modalities_of(x)), as.integer(K), as.numeric(sigma), as.integer(nb_iter_stop),
        as.integer(seed), as.numeric(tol), as.integer(maxit), NULL, FALSE, PACKAGE = "Zelkora")
}

lcm_npar <- function(mods, K) (K - 1) + K * sum(mods - 1)

# ---------------------------------------------------------------------------
# Agreement

adjusted_rand <- function(a, b) {
  tab <- table(a, b)
  c2 <- function(v) sum(v * (v - 1) / 2)
  s <- c2(tab)
  sa <- c2(rowSums(tab))
  sb <- c2(colSums(tab))
  e <- sa * sb / c2(length(a))
  mx <- (sa + sb) / 2
  if (mx == e) return(1)
  (s - e) / (mx - e)
}

# MAP class of every individual from a result list of the entry points.
map_classes <- function(res) {
  pp <- res$probapost
  max.col(pp, ties.method = "first")[res$partition + 1]
}

# ---------------------------------------------------------------------------
# Markdown

md_table <- function(df, digits = 3) {
  fmt <- function(v) {
    if (is.logical(v)) return(ifelse(is.na(v), "NA", ifelse(v, "yes", "no")))
    if (is.numeric(v)) {
      whole <- !is.na(v) & is.finite(v) & abs(v) < 1e15 & v == round(v)
      out <- trimws(formatC(v, digits = digits, format = "fg", flag = "#"))
      out <- sub("\\.$", "", out)
      out[whole] <- format(v[whole], scientific = FALSE, trim = TRUE)
      out[is.na(v)] <- "NA"
      out
    } else {
      as.character(v)
    }
  }
  cells <- lapply(df, fmt)
  head <- paste0("| ", paste(names(df), collapse = " | "), " |")
  sep <- paste0("|", paste(rep(" --- |", ncol(df)), collapse = ""))
  rows <- vapply(seq_len(nrow(df)), function(i) paste0("| ", paste(vapply(cells, `[`, "", i), collapse = " | "), " |"),
                 "")
  paste(c(head, sep, rows), collapse = "\n")
}

write_section <- function(name, lines) {
  f <- file.path(section_dir, paste0(name, ".md"))
  writeLines(c(lines, ""), f)
  message("bench: wrote section ", name)
  invisible(f)
}

fmt_s <- function(t) {
  ifelse(t >= 100, sprintf("%.0f s", t), ifelse(t >= 1, sprintf("%.2f s", t),
         ifelse(t >= 0.1, sprintf("%.0f ms", 1e3 * t), ifelse(t >= 1e-3, sprintf("%.1f ms", 1e3 * t), sprintf("%.0f µs", 1e6 * t)))))
}

# ---------------------------------------------------------------------------
# Profiles

# Short readable name of a demangled C++ function: template arguments,
# argument list and return type dropped.
short_fn <- function(x) {
  repeat {
    y <- gsub("<[^<>]*>", "", x)
    if (identical(y, x)) break
    x <- y
  }
  x <- sub("\\(.*$", "", x)
  sub("^.* ", "", x)
}

# Exclusive and inclusive instruction counts per function from a callgrind
# output file. Costs are gathered per function whatever source file the
# (inlined) lines come from; inclusive = own cost + the cost of the calls it
# makes to other functions.
callgrind_profile <- function(file) {
  l <- readLines(file)
  total <- as.numeric(sub("^summary: *", "", l[grepl("^summary:", l)][1]))
  kind <- ifelse(grepl("^fn=", l), "fn", ifelse(grepl("^cfn=", l), "cfn", ifelse(grepl("^calls=", l), "calls",
                 ifelse(grepl("^[0-9+*-]", l), "cost", "other"))))
  keep <- kind != "other"
  l <- l[keep]
  kind <- kind[keep]
  nm <- character()
  id_of <- function(s, prefix) {
    s <- sub(paste0("^", prefix, "="), "", s)
    id <- sub("^\\(([0-9]+)\\).*$", "\\1", s)
    rest <- sub("^\\([0-9]+\\) ?", "", s)
    if (nzchar(rest)) nm[[id]] <<- rest
    id
  }
  self <- list()
  calls <- list()
  cur <- NA_character_
  target <- NA_character_
  pending <- FALSE
  add <- function(lst, key, v) {
    lst[[key]] <- (if (is.null(lst[[key]])) 0 else lst[[key]]) + v
    lst
  }
  cost <- suppressWarnings(as.numeric(sub("^.* ", "", l)))
  for (i in seq_along(l)) {
    switch(kind[[i]],
      fn = {
        cur <- id_of(l[[i]], "fn")
        pending <- FALSE
      },
      cfn = target <- id_of(l[[i]], "cfn"),
      calls = pending <- TRUE,
      cost = {
        if (pending) {
          if (!identical(target, cur)) calls <- add(calls, cur, cost[[i]])
          pending <- FALSE
        } else {
          self <- add(self, cur, cost[[i]])
        }
      })
  }
  ids <- union(names(self), names(calls))
  s <- vapply(ids, function(k) if (is.null(self[[k]])) 0 else self[[k]], 0)
  cc <- vapply(ids, function(k) if (is.null(calls[[k]])) 0 else calls[[k]], 0)
  full <- unname(nm[ids])
  out <- data.frame(name = short_fn(full), full = full, self = unname(s), incl = unname(s + cc),
                    stringsAsFactors = FALSE)
  # The same short name (overloads, clones) counted once.
  agg <- stats::aggregate(cbind(self, incl) ~ name, data = out, FUN = sum)
  agg$self_pct <- 100 * agg$self / total
  agg$incl_pct <- 100 * agg$incl / total
  attr(agg, "total") <- total
  agg[order(-agg$incl), ]
}

# Functions of the project's own code (the core and the drivers), for the
# profile tables.
own_function <- function(name) {
  grepl("^(param_block|parameters|MCMCAlgo|datafile|model|zk)::", name) | name %in% c("main")
}

# Percentages for tables: one decimal, "<0.1" below.
fmt_pct <- function(p) ifelse(p < 0.05, "<0.1", sprintf("%.1f", p))

# Fixed decimals, for log-likelihoods, BICs, ratios and seconds in tables.
fx <- function(v, d = 2) ifelse(is.na(v), "NA", formatC(v, format = "f", digits = d, big.mark = ""))

# Seconds per EM iteration of the latent class structure (every variable
# alone, no search) through the internal fit entry: the difference of the
# median times of M1 and M1 + M polishing iterations (never converging),
# M grown until the difference lasts at least `target` seconds, so that it
# stands well above the noise of the call's fixed cost.
em_iteration_cost <- function(x, K, target = 0.2, reps = 3L, M1 = 5L, most = 40000L) {
  run <- function(M) fit_call(x, K, 0L, 1L, tol = -Inf, maxit = M)
  t1 <- med(time_reps(run(M1), reps = reps))
  M <- 50L
  repeat {
    t2 <- med(time_reps(run(M1 + M), reps = reps))
    if (t2 - t1 >= target || M >= most) break
    M <- min(most, 4L * M)
  }
  max(t2 - t1, 0) / M
}
