# Rebuilds the data sets shipped in data/ from the plain CSV copies kept
# beside the repository (one row per individual, cells are 1-based modality
# codes; see the README.md of that folder for sources and citations).
#
# Usage, from the repository root:
#   Rscript --vanilla tools/make-data.R [SOURCE_DIR]
# SOURCE_DIR defaults to ../shared/data. Every data set is checked against
# its pattern table (NAME_patterns.csv) and against the shape listed below
# before it is written; any disagreement stops the script.
#
# Each data set becomes a data frame with one factor per variable, in the
# column order and under the column names of the CSV header; code h of a
# variable becomes its h-th level label. Rows keep the order of the CSV.

args <- commandArgs(trailingOnly = TRUE)
src <- if (length(args) >= 1L) args[[1L]] else file.path("..", "shared", "data")
out <- "data"
if (!file.exists("DESCRIPTION") || !dir.exists(out))
  stop("run this script from the repository root (where DESCRIPTION and data/ are)")
if (!dir.exists(src)) stop("source folder not found: ", src)

no_yes <- c("no", "yes")
absent_present <- c("absent", "present")
neg_pos <- c("negative", "positive")

# name -> expected n, the variables, and the level labels of each variable
# (one label vector for all variables when they share their levels).
sets <- list(
  carcinoma = list(n = 118L, vars = LETTERS[1:7], levels = no_yes),
  gss82 = list(n = 1202L, vars = c("PURPOSE", "ACCURACY", "UNDERSTA", "COOPERAT"),
               levels = list(PURPOSE = c("Good", "Depends", "Waste of time"),
                             ACCURACY = c("Mostly true", "Not true"),
                             UNDERSTA = c("Good", "Fair/Poor"),
                             COOPERAT = c("Interested", "Cooperative", "Impatient"))),
  dentistry = list(n = 3869L, vars = paste0("V", 1:5), levels = no_yes),
  alzheimer = list(n = 240L, vars = c("Hallucination", "Activity", "Aggression",
                                      "Agitation", "Diurnal", "Affective"),
                   levels = absent_present),
  values = list(n = 216L, vars = c("A", "B", "C", "D"),
                levels = c("particularistic", "universalistic")),
  cheating = list(n = 319L, vars = c("LIEEXAM", "LIEPAPER", "FRAUD", "COPYEXAM"),
                  levels = no_yes),
  myocardial = list(n = 94L, vars = c("Q.wave", "History", "LDH", "CPK"), levels = neg_pos),
  hivtests = list(n = 428L, vars = paste0("V", 1:4), levels = neg_pos)
)

read_codes <- function(file) {
  x <- utils::read.csv(file, check.names = FALSE, colClasses = "integer")
  if (anyNA(x)) stop(file, ": missing cells")
  x
}

# The individual rows tabulated into patterns, as a sorted "a,b,c" -> count map.
tabulate_rows <- function(x) {
  key <- do.call(paste, c(unname(as.list(x)), sep = ","))
  tab <- table(key)
  tab[order(names(tab))]
}

build <- function(name, info) {
  x <- read_codes(file.path(src, paste0(name, ".csv")))
  if (!identical(names(x), info$vars))
    stop(name, ": columns ", paste(names(x), collapse = ","), ", expected ",
         paste(info$vars, collapse = ","))
  if (nrow(x) != info$n) stop(name, ": ", nrow(x), " rows, expected ", info$n)

  pat <- read_codes(file.path(src, paste0(name, "_patterns.csv")))
  if (!identical(names(pat), c(info$vars, "count"))) stop(name, ": pattern table has other columns")
  from_pat <- stats::setNames(pat$count, do.call(paste, c(unname(as.list(pat[info$vars])), sep = ",")))
  from_pat <- from_pat[from_pat > 0]
  from_pat <- from_pat[order(names(from_pat))]
  from_rows <- tabulate_rows(x)
  if (!identical(names(from_rows), names(from_pat)) ||
      !identical(as.integer(from_rows), as.integer(from_pat)))
    stop(name, ": the rows and the pattern table disagree")

  df <- x
  for (v in info$vars) {
    labs <- if (is.list(info$levels)) info$levels[[v]] else info$levels
    codes <- x[[v]]
    if (min(codes) < 1L || max(codes) > length(labs))
      stop(name, "$", v, ": codes outside 1..", length(labs))
    df[[v]] <- factor(labs[codes], levels = labs)
  }
  df
}

for (name in names(sets)) {
  df <- build(name, sets[[name]])
  assign(name, df)
  file <- file.path(out, paste0(name, ".rda"))
  save(list = name, file = file, compress = "xz")
  cat(sprintf("%-11s %5d x %d  %3d distinct rows  -> %s\n", name, nrow(df), ncol(df),
              nrow(unique(df)), file))
}
