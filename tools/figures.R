# Draws the figures of man/figures/ (make figures), run from the repository
# root with the package installed:
# - README-structure.png: the structure plot of the fit that the README's
#   own example makes, its R code read from README.md and run as it is;
# - plot-<view>-<d>.png: the three plots of a fit at 7, 60 and 180
#   variables: the 7 pathologists of carcinoma; 60 variables in three
#   classes, blocks side by side, names sharing a stem by topic; 180 binary
#   variables with names of 60 characters in two classes, 30 blocks of 2 to
#   6 variables between variables alone (both simulated).
suppressPackageStartupMessages(library(Zelkora))
out <- file.path("man", "figures")
dir.create(out, showWarnings = FALSE, recursive = TRUE)

# The R code chunks of a Markdown file, as one piece of code.
r_chunks <- function(file) {
  lines <- readLines(file, warn = FALSE)
  fences <- grep("^```", lines)
  opens <- fences[seq(1, length(fences), by = 2)]
  closes <- fences[seq(2, length(fences), by = 2)]
  r <- grepl("^```\\{?[rR]\\b", lines[opens])
  unlist(Map(function(a, b) lines[seq_len(b - a - 1L) + a], opens[r], closes[r]))
}

# The README's example, its printed output and plots set aside: the figure
# is the structure of the fit it makes.
readme <- new.env()
grDevices::pdf(NULL)
invisible(utils::capture.output(eval(parse(text = r_chunks("README.md")), readme)))
invisible(grDevices::dev.off())
file <- file.path(out, "README-structure.png")
grDevices::png(file, width = 9, height = 5, units = "in", res = 100)
plot(readme$fit, which = "structure")
invisible(grDevices::dev.off())
rho <- unlist(lapply(readme$fit$blocks, function(b) vapply(b, function(x) if (length(x$variables) > 1L) x$rho else NA, 0)))
cat("wrote", file, sprintf("(K = %d, BIC %.1f, rho %s)\n", length(readme$fit$proportions), readme$fit$bic,
                           paste(sprintf("%.3f", rho[!is.na(rho)]), collapse = ", ")))

# n individuals in classes of proportions `prop`, d binary variables whose
# probability of "yes" is high in one class and low in the others, in turn; inside every block of
# `sizes` (placed in turn, `apart` variables alone after each) the other
# variables copy the first one for most individuals.
simulated <- function(n, d, prop, sizes, apart, names, seed = 1) {
  set.seed(seed)
  cl <- sample.int(length(prop), n, replace = TRUE, prob = prop)
  x <- lapply(seq_len(d), function(j) {
    p <- ifelse((j + seq_along(prop)) %% length(prop) == 0L, 0.85, 0.2)
    factor(ifelse(stats::runif(n) < p[cl], "yes", "no"), levels = c("no", "yes"))
  })
  sigma <- seq_len(d) + 1000L
  at <- 1L
  for (b in seq_along(sizes)) {
    v <- at:(at + sizes[b] - 1L)
    sigma[v] <- b
    copy <- stats::runif(n) < 0.7
    for (j in v[-1]) x[[j]][copy] <- x[[v[1]]][copy]
    at <- at + sizes[b] + apart
  }
  names(x) <- names
  list(data = as.data.frame(x, optional = TRUE), sigma = sigma)
}

topics <- c("health", "housing", "income", "schooling", "transport", "safety")
sets <- list(
  "60" = simulated(600, 60, c(0.5, 0.3, 0.2), sizes = rep_len(c(2, 3, 4), 20), apart = 0,
                   names = sprintf("%s_question_%02d", rep(topics, each = 10), rep(1:10, 6))),
  "180" = simulated(600, 180, c(0.6, 0.4), sizes = rep_len(2:6, 30), apart = 1,
                    names = sprintf("answer_to_question_%03d_of_the_long_household_survey_form", 1:180)))
data(carcinoma)
fits <- c(list("7" = zelkora(carcinoma, nbcluster = 1:4, seed = 1, progress = FALSE)),
          lapply(sets, function(s) {
            zelkora(s$data, nbcluster = 1:3, nb_iter_stop = 0, nb_restart = 1, sigma_init = s$sigma,
                    seed = 1, progress = FALSE)
          }))
sizes <- list(criteria = c(7, 5), structure = c(9, 5), probabilities = c(9, 7))
for (d in names(fits)) {
  for (w in names(sizes)) {
    file <- file.path(out, sprintf("plot-%s-%s.png", w, d))
    grDevices::png(file, width = sizes[[w]][1], height = sizes[[w]][2], units = "in", res = 96)
    plot(fits[[d]], which = w)
    invisible(grDevices::dev.off())
    cat("wrote", file, sprintf("(K = %d)\n", length(fits[[d]]$proportions)))
  }
}
