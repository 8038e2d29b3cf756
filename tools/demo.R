# The README's main job: cluster a shipped real data set with zelkora(),
# print the selected model and save the plot of its block structure.
suppressPackageStartupMessages(library(Zelkora))
data(carcinoma, package = "Zelkora")
cat("Seven pathologists rate 118 slides for carcinoma (data set 'carcinoma').\n\n")
set.seed(2026)
fit <- zelkora(carcinoma, nbcluster = 1:4)
print(summary(fit))
png_file <- file.path(getwd(), "demo-structure.png")
grDevices::png(png_file, width = 900, height = 500, res = 110)
plot(fit, which = "structure")
invisible(grDevices::dev.off())
cat("\nBlock structure plot written to", png_file, "\n")
