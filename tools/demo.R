# The README's main job: cluster a shipped real data set.
suppressPackageStartupMessages(library(Zelkora))
x <- as.matrix(utils::read.csv(system.file("extdata", "gss82.csv", package = "Zelkora")))
r <- .Call("RUVivudazodiz_seeded", x, apply(x, 2, max), 2L, seq_len(ncol(x)) - 1L, 1L, 20L, 1L,
           PACKAGE = "Zelkora")
cat("gss82:", nrow(x), "individuals,", ncol(x), "variables,", nrow(r$probapost), "distinct rows\n")
cat("block labels per class:\n"); print(r$sigma)
cat("BIC:", r$bic, " log-likelihood:", r$likelihood, "\n")
