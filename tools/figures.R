# Draws the three plots of a fit at both ends of the range of sizes, into
# man/figures/: the 7 pathologists of carcinoma, and 180 binary variables
# with names of 60 characters (simulated: two classes, 30 blocks of 2 to 6
# dependent variables, 60 variables alone). Run from the repository root
# with the package installed (make figures).
suppressPackageStartupMessages(library(Zelkora))
out <- file.path("man", "figures")
dir.create(out, showWarnings = FALSE, recursive = TRUE)

wide_data <- function(n = 300, d = 180, seed = 1) {
  set.seed(seed)
  cl <- sample.int(2, n, replace = TRUE, prob = c(0.6, 0.4))
  x <- lapply(seq_len(d), function(j) {
    p <- if (j %% 2) c(0.8, 0.3) else c(0.3, 0.7)
    factor(ifelse(stats::runif(n) < p[cl], "yes", "no"), levels = c("no", "yes"))
  })
  sizes <- rep_len(2:6, 30)
  sigma <- seq_len(d) + 1000L
  at <- 1L
  for (b in seq_along(sizes)) {
    v <- at:(at + sizes[b] - 1L)
    sigma[v] <- b
    copy <- stats::runif(n) < 0.7
    for (j in v[-1]) x[[j]][copy] <- x[[v[1]]][copy]
    at <- at + sizes[b] + 1L
  }
  names(x) <- sprintf("answer_to_question_%03d_of_the_long_household_survey_form", seq_len(d))
  list(data = as.data.frame(x, optional = TRUE), sigma = sigma)
}

data(carcinoma)
fits <- list(
  "7" = zelkora(carcinoma, nbcluster = 1:4, seed = 1, progress = FALSE),
  "180" = local({
    w <- wide_data()
    zelkora(w$data, nbcluster = 1:3, nb_iter_stop = 0, nb_restart = 1, sigma_init = w$sigma,
            seed = 1, progress = FALSE)
  }))
sizes <- list(criteria = c(7, 5), structure = c(9, 5), probabilities = c(9, 7))
for (d in names(fits)) {
  for (w in names(sizes)) {
    file <- file.path(out, sprintf("plot-%s-%s.png", w, d))
    grDevices::png(file, width = sizes[[w]][1], height = sizes[[w]][2], units = "in", res = 96)
    plot(fits[[d]], which = w)
    grDevices::dev.off()
    cat("wrote", file, "\n")
  }
}
