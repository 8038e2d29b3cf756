# Fingerprints of seeded results, for changes that claim "same results".
#
#   Rscript --vanilla tools/fingerprint.R write   FILE.rds   # record
#   Rscript --vanilla tools/fingerprint.R compare FILE.rds   # check, bit for bit
#
# Records, on the shipped data sets and on the simulated block data of the
# benchmarks, the complete result lists of the seeded entry and of the
# internal fit entry, and the fields of zelkora() objects (everything but
# the call). `compare` recomputes them with the installed package and
# reports every case that is not identical(); it exits with status 1 if any
# differs. Extra arguments to zelkora() (for example threads = 4) can be
# given as ZK_FP_ARGS="threads = 4"; a case that sets an argument itself
# keeps its own value.
#
# The shipped sets are read from the package's data, the simulated sets are
# made by bench/common.R's simulator, so the file does not depend on the
# machine's copy of the raw data.
suppressPackageStartupMessages(library(Zelkora))
args <- commandArgs(TRUE)
if (length(args) != 2L || !args[1] %in% c("write", "compare"))
  stop("usage: fingerprint.R write|compare FILE.rds")
mode <- args[1]
file <- args[2]
quick <- nzchar(Sys.getenv("ZK_FP_QUICK"))

data_dir <- tempdir() # bench/common.R wants one; shipped_sets() is not used here
source("bench/common.R")

extra <- Sys.getenv("ZK_FP_ARGS")
extra <- if (nzchar(extra)) eval(parse(text = paste0("list(", extra, ")"))) else list()
with_extra <- function(args) c(args, extra[setdiff(names(extra), names(args))])

codes_of <- function(df) {
  x <- vapply(df, function(col) as.integer(as.factor(col)), integer(nrow(df)))
  storage.mode(x) <- "integer"
  order_columns(x)
}

shipped <- c("alzheimer", "carcinoma", "cheating", "dentistry", "gss82", "hivtests",
             "myocardial", "values")
frames <- lapply(shipped, function(nm) {
  e <- new.env()
  utils::data(list = nm, package = "Zelkora", envir = e)
  get(nm, envir = e)
})
names(frames) <- shipped

sim <- list(
  sim_blocks_2000x8 = simulate_blocks(2000, mods_2_to_6(8), 3,
                                      blocks = list(list(1:3), list(c(2, 4, 6)), list(c(1, 5))), seed = 11L)$x,
  sim_lcm_3000x10 = simulate_lcm(3000, mods_2_to_6(10), 3, seed = 12L)$x
)

# Cases are closures over their data so that they can be evaluated later.
make_cases <- function() {
  out <- list()
  for (nm in shipped) {
    x <- codes_of(frames[[nm]])
    mods <- as.numeric(modalities_of(x))
    for (K in 1:3) for (seed in 1:2) local({
      x <- x; mods <- mods; K <- K; seed <- seed
      out[[sprintf("seeded/%s/K%d/s%d", nm, K, seed)]] <<- function()
        .Call("RUVivudazodiz_seeded", x, mods, as.integer(K), as.numeric(0:(ncol(x) - 1L)),
              1L, 20L, as.integer(seed), PACKAGE = "Zelkora")
    })
    local({
      df <- frames[[nm]]
      out[[sprintf("zelkora/%s", nm)]] <<- function() {
        fit <- do.call(zelkora, with_extra(list(df, nbcluster = 1:3, seed = 1L)))
        fit$call <- NULL
        unclass(fit)
      }
    })
  }
  for (nm in names(sim)) {
    x <- sim[[nm]]
    mods <- as.numeric(modalities_of(x))
    for (K in 2:3) local({
      x <- x; mods <- mods; K <- K
      out[[sprintf("seeded/%s/K%d", nm, K)]] <<- function()
        .Call("RUVivudazodiz_seeded", x, mods, as.integer(K), as.numeric(0:(ncol(x) - 1L)),
              0L, 20L, 7L, PACKAGE = "Zelkora")
    })
    if (!quick) local({
      df <- as.data.frame(lapply(as.data.frame(x), factor))
      out[[sprintf("zelkora/%s", nm)]] <<- function() {
        fit <- do.call(zelkora, with_extra(list(df, nbcluster = 1:3, nb_iter_stop = 20, nb_restart = 1,
                                                seed = 3L)))
        fit$call <- NULL
        unclass(fit)
      }
    })
  }
  # The outputs of the methods that read a fit's parameters: predict()
  # (classes and posteriors, on the data and on rows with answers removed),
  # simulate() with seeds, the class marginals of response_probabilities()
  # and coef(); and fits with missing = "marginal" on data with values
  # removed at random, with the same methods on them.
  methods_of <- function(fit, df) {
    holed <- with_holes(df, 0.2, 99L)
    list(class = predict(fit, df), posterior = predict(fit, df, type = "posterior"),
         class_holed = predict(fit, holed), posterior_holed = predict(fit, holed, type = "posterior"),
         simulate_1 = simulate(fit, seed = 1L), simulate_2 = simulate(fit, nsim = 57, seed = 2L),
         simulate_K2 = simulate(fit, nsim = 20, seed = 3L, nbcluster = 2L),
         simulate_missing = simulate(fit, nsim = 40, seed = 4L, missing = TRUE),
         response = response_probabilities(fit), coef = coef(fit))
  }
  for (nm in c("alzheimer", "carcinoma", "gss82", "values")) local({
    df <- frames[[nm]]
    out[[sprintf("methods/%s", nm)]] <<- function() {
      fit <- do.call(zelkora, with_extra(list(df, nbcluster = 1:3, seed = 1L)))
      methods_of(fit, df)
    }
    out[[sprintf("missing/%s", nm)]] <<- function() {
      holed <- with_holes(df, 0.1, 5L)
      fit <- do.call(zelkora, with_extra(list(holed, nbcluster = 1:3, seed = 2L, missing = "marginal")))
      res <- methods_of(fit, holed)
      fit$call <- NULL
      c(list(fit = unclass(fit)), res)
    }
  })
  local({
    df <- as.data.frame(lapply(as.data.frame(sim$sim_blocks_2000x8), factor))
    out[["methods/sim_blocks_2000x8"]] <<- function() {
      fit <- do.call(zelkora, with_extra(list(df, nbcluster = 2:3, nb_iter_stop = 10, nb_restart = 1,
                                              seed = 4L)))
      methods_of(fit, df)
    }
  })
  out
}

# df with a share p of its answers removed at random (seeded).
with_holes <- function(df, p, seed) {
  old <- if (exists(".Random.seed", envir = globalenv())) get(".Random.seed", envir = globalenv())
  set.seed(seed)
  for (j in seq_along(df)) df[[j]][stats::runif(nrow(df)) < p] <- NA
  if (is.null(old)) rm(".Random.seed", envir = globalenv()) else assign(".Random.seed", old, envir = globalenv())
  df
}

cases <- make_cases()
results <- list()
for (nm in names(cases)) {
  t0 <- proc.time()[["elapsed"]]
  results[[nm]] <- suppressMessages(suppressWarnings(cases[[nm]]()))
  cat(sprintf("%-40s %6.2f s\n", nm, proc.time()[["elapsed"]] - t0))
}

if (mode == "write") {
  saveRDS(results, file)
  cat("wrote", length(results), "fingerprints to", file, "\n")
} else {
  ref <- readRDS(file)
  # Fields added to the results since the reference was recorded (a new
  # element of a list, a new column of a data frame) are left out of the
  # comparison and counted; every recorded field must be identical.
  added <- 0L
  restrict_to <- function(r, x) {
    if (!is.list(r) || is.null(names(r)) || !is.list(x) || is.null(names(x)) ||
        !all(names(r) %in% names(x))) return(x)
    added <<- added + length(setdiff(names(x), names(r)))
    # Same fields: x keeps its own attributes (x[names] would drop those of
    # a data frame, such as simulate()'s seed and classes).
    out <- if (identical(names(r), names(x))) x else x[names(r)]
    for (n in names(r)) out[n] <- list(restrict_to(r[[n]], x[[n]]))
    out
  }
  bad <- character()
  for (nm in names(ref)) {
    if (!nm %in% names(results)) next
    results[[nm]] <- restrict_to(ref[[nm]], results[[nm]])
    if (!identical(ref[[nm]], results[[nm]])) {
      bad <- c(bad, nm)
      a <- unlist(ref[[nm]]); b <- unlist(results[[nm]])
      diff <- if (length(a) == length(b) && is.numeric(a) && is.numeric(b))
        sprintf("largest difference %g", max(abs(a - b), na.rm = TRUE)) else "different shape"
      parts <- if (is.list(ref[[nm]]) && !is.null(names(ref[[nm]])))
        names(ref[[nm]])[!mapply(identical, ref[[nm]], results[[nm]][names(ref[[nm]])])]
      cat("DIFFERS:", nm, "-", diff, if (length(parts)) paste0("(", paste(parts, collapse = ", "), ")"), "\n")
    }
  }
  if (added) cat(sprintf("(%d fields not in the reference left out)\n", added))
  cat(sprintf("%d of %d fingerprints identical\n", length(ref) - length(bad), length(ref)))
  if (length(bad)) quit(status = 1)
}
