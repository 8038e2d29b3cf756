# Frequency weights, pattern tables and the compression of the data into
# distinct rows with their counts, which is all the native fit receives.

# The data of a call as prepare_data() gives them, a table read as its
# cells, with the checked weights and n the number of individuals.
prepare_input <- function(data, weights, missing, drop_unused_levels = TRUE) {
  if (is.table(data)) {
    tab <- table_data(data, weights)
    data <- tab$data
    weights <- tab$weights
  }
  prep <- prepare_data(data, missing, drop_unused_levels)
  prep$weights <- check_weights(weights, prep$n)
  if (!is.null(prep$weights)) {
    n <- sum(prep$weights)
    prep$n <- if (n <= .Machine$integer.max) as.integer(n) else n
  }
  prep
}

# A contingency table (`table`, `xtabs`) as one row per cell of positive
# count, the cell counts becoming the weights.
table_data <- function(x, weights) {
  if (!is.null(weights))
    stop_arg("weights: a table holds its own counts; give weights only with a data frame or a matrix")
  dn <- dimnames(x)
  if (length(dim(x)) < 1L || is.null(dn) || any(vapply(dn, is.null, logical(1))))
    stop_arg("data: a table needs dimnames, the levels of every variable")
  nms <- names(dn)
  if (is.null(nms)) nms <- rep("", length(dn))
  nms[is.na(nms) | nms == ""] <- paste0("V", which(is.na(nms) | nms == ""))
  names(dn) <- nms
  counts <- as.vector(unclass(x))
  if (!is.numeric(counts)) stop_arg("data: a table must hold counts")
  cells <- expand.grid(lapply(dn, function(l) factor(l, levels = l)), KEEP.OUT.ATTRS = FALSE,
                       stringsAsFactors = FALSE)
  na <- which(is.na(counts))
  if (length(na)) {
    cell <- vapply(cells[na[1], , drop = FALSE], as.character, character(1))
    more <- if (length(na) > 1L) paste0(" (and ", length(na) - 1L, " more cells)") else ""
    stop_arg("data: the table's cell ", paste0(names(cell), " = ", cell, collapse = ", "),
             " holds NA, not a count", more, "; an empty cell holds 0")
  }
  keep <- counts != 0
  w <- counts[keep]
  cells <- cells[keep, , drop = FALSE]
  rownames(cells) <- NULL
  list(data = cells, weights = check_weights(w, length(w), "the counts of data (a table)"))
}

# Frequency weights: NULL, or one non-negative whole number per row, not all
# zero. Returned as doubles.
check_weights <- function(weights, n, what = "weights") {
  if (is.null(weights)) return(NULL)
  if (!is.numeric(weights) || length(dim(weights)) > 1L)
    stop_arg(what, " must be a numeric vector of counts, not ", show_value(weights))
  weights <- as.vector(weights)
  if (length(weights) != n)
    stop_arg(what, " has length ", length(weights), " but data has ", n, " rows; give one count per row")
  bad <- which(is.na(weights) | !is.finite(weights) | weights < 0 | weights != round(weights))
  if (length(bad)) {
    i <- bad[1]
    kind <- if (is.na(weights[i])) "missing" else if (!is.finite(weights[i])) "not finite" else
      if (weights[i] < 0) "negative" else "not a whole number"
    more <- if (length(bad) > 1L) paste0(" (", length(bad) - 1L, " more rows are not counts either)") else ""
    stop_arg(what, " must be non-negative whole numbers, one count per row; row ", i, " holds ",
             format(weights[i]), ", ", kind, more)
  }
  if (!any(weights > 0)) stop_arg(what, ": every count is 0; no individual is left to fit")
  if (sum(weights) > 2^52) stop_arg(what, ": the total count exceeds 2^52")
  as.double(weights)
}

# The distinct rows of the code matrix (user column order) in order of first
# appearance among the rows of positive weight, with the number of
# individuals of each; `row` gives the distinct row of every row of the data
# (NA for a row of weight 0).
compress_rows <- function(codes, weights = NULL) {
  if (is.null(weights)) {
    return(profiles_of(codes, NULL))
  }
  pos <- weights > 0
  if (all(pos)) return(profiles_of(codes, weights))
  res <- profiles_of(codes[pos, , drop = FALSE], weights[pos])
  row <- rep(NA_integer_, nrow(codes))
  row[pos] <- res$row
  res$row <- row
  res
}

profiles_of <- function(codes, weights) {
  res <- .Call(C_zelkora_profiles, codes, weights)
  res$row <- native_rows(res$row)
  res
}

# The estimate of the memory of one run and the limit, in bytes; an error
# naming both when the estimate is above the limit.
check_memory <- function(profiles, d, nbcluster, start, threads = 1L) {
  labels <- as.integer(max(start)) + 1L
  block <- max(tabulate(as.integer(start) + 1L))
  memory_refusal(.Call(C_zelkora_memory, as.double(profiles), as.integer(d), as.integer(max(nbcluster)), labels,
                       as.integer(block), as.integer(threads)))
}

# Evaluates `expr`, a native call, with its refusal of a problem too large
# for the memory limit raised as an error of class "zelkora_error_memory";
# other errors, interrupts and values pass through unchanged.
memory_refusal <- function(expr) {
  withCallingHandlers(expr, error = function(e) {
    msg <- conditionMessage(e)
    if (!inherits(e, "zelkora_error") && startsWith(msg, "problem too large"))
      stop(errorCondition(msg, class = c("zelkora_error_memory", "zelkora_error"), call = NULL))
  })
}

# The threads the runs get: as many runs go on at once as there are
# threads, so when that many of the largest run would not fit in the limit,
# fewer threads (the result does not depend on them). An error when one run
# alone does not fit.
threads_within_memory <- function(profiles, d, nbcluster, start, threads, runs) {
  one <- check_memory(profiles, d, nbcluster, start, threads = 1L)
  fit <- max(1L, as.integer(min(one[["limit"]] / one[["estimate"]], .Machine$integer.max)))
  at_once <- min(threads, runs)
  if (fit >= at_once) return(threads)
  if (!is.null(attr(threads, "given")))
    message("threads = ", threads, " would run ", at_once, " runs at once, which would need about ",
            format_bytes(at_once * one[["estimate"]]), " of memory; ", fit,
            if (fit > 1L) " threads are" else " thread is", " used instead")
  structure(fit, given = attr(threads, "given"))
}

format_bytes <- function(b) {
  if (b >= 2^30) sprintf("%.3g GiB", b / 2^30) else sprintf("%.3g MiB", b / 2^20)
}

