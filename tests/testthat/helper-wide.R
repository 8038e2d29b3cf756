# A data set of many binary variables with long names, and a fit of a
# fixed block structure on it (no search, so that it stays quick): blocks
# of 2 to 6 variables follow each other along the columns, the remaining
# variables stay alone.
zk_wide_data <- function(n = 150, d = 180, seed = 1, name_length = 60) {
  set.seed(seed)
  cl <- sample.int(2, n, replace = TRUE)
  x <- lapply(seq_len(d), function(j) {
    p <- if (j %% 2) c(0.8, 0.3) else c(0.3, 0.7)
    factor(ifelse(stats::runif(n) < p[cl], "yes", "no"), levels = c("no", "yes"))
  })
  # Inside every block of zk_wide_sigma(), the other variables copy the
  # first one for most individuals.
  sigma <- zk_wide_sigma(d, min(30, d %/% 6))
  for (b in unique(sigma[sigma < 1000])) {
    v <- which(sigma == b)
    copy <- stats::runif(n) < 0.7
    for (j in v[-1]) x[[j]][copy] <- x[[v[1]]][copy]
  }
  stem <- strrep("response_to_the_long_questionnaire_item_", 2)
  names(x) <- sprintf("%s%03d", substr(stem, 1, name_length - 3), seq_len(d))
  as.data.frame(x, optional = TRUE)
}

zk_wide_sigma <- function(d, n_blocks = 30) {
  sizes <- rep_len(2:6, n_blocks)
  sigma <- seq_len(d) + 1000L
  at <- 1L
  for (b in seq_along(sizes)) {
    sigma[at:(at + sizes[b] - 1L)] <- b
    at <- at + sizes[b] + 1L
  }
  sigma
}

zk_wide_fit <- local({
  fits <- list()
  function(d = 180, K = 1:2) {
    key <- paste(d, paste(K, collapse = "-"))
    if (is.null(fits[[key]])) {
      x <- zk_wide_data(d = d)
      # 180 variables for 150 individuals: K = 2 has more free parameters
      # than individuals, which zelkora() warns about.
      fits[[key]] <<- suppressWarnings(classes = "zelkora_warning_size", suppressMessages(
        zelkora(x, K, nb_iter_stop = 0, nb_restart = 0, seed = 3, sigma_init = zk_wide_sigma(d, min(30, d %/% 6)),
                polish = FALSE)))
    }
    fits[[key]]
  }
})
