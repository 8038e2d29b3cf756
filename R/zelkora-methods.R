# Methods of "zelkora" objects.

# The fit of K classes held by an object: the selected one by default.
pick_fit <- function(object, nbcluster = NULL) {
  if (is.null(nbcluster)) return(object)
  key <- as.character(nbcluster)
  if (length(key) != 1L || !(key %in% names(object$fits)))
    stop_arg("nbcluster must be one of the numbers of classes fitted: ",
             paste(names(object$fits), collapse = ", "))
  c(object$fits[[key]], object[c("variables", "levels", "n")])
}

# The whole object with the best fit of `nbcluster` classes in the place
# of the selected one (the object itself for NULL).
at_nbcluster <- function(object, nbcluster = NULL) {
  if (is.null(nbcluster)) return(object)
  f <- pick_fit(object, nbcluster)
  out <- object
  for (nm in names(object$fits[[as.character(nbcluster)]])) out[nm] <- list(f[[nm]])
  out
}

# The arguments a method was given through `...` that it does not take: an
# error naming them (K, the name other packages use, is pointed to
# nbcluster).
no_extra_arguments <- function(method, ...) {
  if (!...length()) return(invisible())
  nms <- names(list(...))
  if (is.null(nms)) nms <- rep("", ...length())
  if ("K" %in% nms)
    stop_arg(method, "() has no argument K; nbcluster = ", show_value(list(...)[["K"]]),
             " gives the fit of that number of classes")
  shown <- ifelse(nzchar(nms), nms, paste0("argument ", seq_along(nms)))
  stop_arg("unused argument", if (length(nms) > 1L) "s" else "", " to ", method, "(): ",
           paste(shown, collapse = ", "))
}

# Text output is laid out for the width of the console,
# getOption("width"): lists that do not fit are cut with "... and N more",
# and the variables of a block are always listed as in `blocks` (the
# block's first variable first, then the others in column order).

out_width <- function() max(40L, as.integer(getOption("width", 80L)))

# Items joined by `sep` into at most `width` characters; what does not fit is
# counted in a closing "... and N more". An item too long on its own is cut.
cut_list <- function(items, width, sep = ", ") {
  items <- as.character(items)
  if (!length(items)) return("")
  tail_text <- function(left) if (left > 0L) paste0(sep, "... and ", left, " more") else ""
  cut_item <- function(x, w) if (nchar(x) > w) paste0(substr(x, 1L, max(1L, w - 3L)), "...") else x
  out <- cut_item(items[1], width - nchar(tail_text(length(items) - 1L)))
  if (length(items) == 1L) return(out)
  for (i in 2:length(items)) {
    cand <- paste0(out, sep, items[i])
    if (nchar(cand) + nchar(tail_text(length(items) - i)) > width)
      return(paste0(out, tail_text(length(items) - i + 1L)))
    out <- cand
  }
  out
}

# "1, 2, 3" or "1 to 22" for the numbers of classes fitted.
ks_text <- function(ks) {
  ks <- as.integer(ks)
  if (length(ks) > 3L && all(diff(ks) == 1L)) return(paste(ks[1], "to", ks[length(ks)]))
  cut_list(ks, 30L)
}

# The blocks of several variables of one class, and how many variables are
# alone, as lines of at most `width` characters. Blocks are shown by their
# block_numbers(); a block whose rho is 0 is shown as what it is, variables
# independent given the class.
class_lines <- function(blocks, proportion, k, width, max_blocks, digits) {
  size <- vapply(blocks, function(b) length(b$variables), integer(1))
  num <- block_numbers(blocks)
  indep <- vapply(blocks, block_independent, logical(1))
  multi <- which(size > 1L)
  dep <- sum(size > 1L & !indep)
  alone <- sum(size == 1L)
  head <- sprintf("class %d (%.3f): ", k, proportion)
  if (!length(multi)) return(strwrap(paste0(head, "every variable alone (", alone, ")"), width, exdent = 2L))
  count <- function(n, one, several) paste0(n, " ", if (n == 1L) one else several)
  what <- c(if (dep) paste(count(dep, "block", "blocks"), "of dependent variables"),
            if (any(indep)) paste0(count(sum(indep), "block", "blocks"), " of ",
                                   count(sum(size[indep]), "independent variable", "independent variables"),
                                   " (rho 0)"),
            if (alone) paste(count(alone, "variable", "variables"), "alone"))
  lines <- strwrap(paste0(head, paste(what, collapse = ", ")), width, exdent = 2L)
  shown <- utils::head(multi, max_blocks)
  for (b in shown) {
    blk <- blocks[[b]]
    rho <- if (indep[b]) "  rho 0: independent" else if (block_identified(blk)) sprintf("  rho %.3f", blk$rho)
           else "  rho not identified"
    lines <- c(lines, block_line(sprintf("  %d: ", num[b]), blk$variables, rho, width))
  }
  if (length(multi) > length(shown))
    lines <- c(lines, strwrap(paste0("... and ", length(multi) - length(shown),
                                     if (length(multi) - length(shown) == 1L) " more block" else " more blocks",
                                     " (summary() lists them all)"), width, indent = 2L, exdent = 4L))
  lines
}

# One block as "<lab>{a, b, c}<rho>" in one line of `width` characters, or
# cut with "... and N more" when two variables or more would not fit. When
# only one would be left out, the list is wrapped over further lines
# instead: a hidden member of a pair (or the last of three) says nothing
# the line could not show.
block_line <- function(lab, vars, rho, width) {
  room <- width - nchar(lab) - nchar(rho) - 2L
  full <- paste(vars, collapse = ", ")
  if (nchar(full) <= room) return(paste0(lab, "{", full, "}", rho))
  cut <- cut_list(vars, room)
  if (!endsWith(cut, "... and 1 more")) return(paste0(lab, "{", cut, "}", rho))
  indent <- strrep(" ", nchar(lab) + 1L)
  body <- strwrap(paste0("{", full, "}"), width = width - nchar(lab))
  last <- length(body)
  if (nchar(lab) + nchar(body[last]) + nchar(rho) <= width) body[last] <- paste0(body[last], rho)
  else body <- c(body, sub("^ +", "", rho))
  paste0(c(lab, rep(indent, length(body) - 1L)), body)
}

no_cluster_note <- function(x) {
  if (x$nbcluster != 1L) return(character())
  n_dep <- sum(vapply(x$blocks[[1]], function(b) length(b$variables) > 1L && !block_independent(b), logical(1)))
  if (!n_dep) return(character())
  paste0("No clusters were found (one class is best), but variables are associated: ",
         n_dep, if (n_dep == 1L) " block" else " blocks", " of dependent variables.")
}

# The line that print() and summary() give when blocks of one class share
# one classification of the individuals (shared_paths()).
shared_paths_note <- function(x) {
  if (is.null(x$patterns$codes)) return(character())
  sp <- shared_paths(x)
  if (!nrow(sp)) return(character())
  paste0("Blocks that classify the individuals alike: ",
         paste(sprintf("class %d: %d blocks (%d variables) put them in %d groups (weights %s)", sp$class, sp$blocks,
                       sp$variables, sp$groups, sp$sizes), collapse = "; "),
         ". These blocks may stand for classes: compare with ", if (x$nbcluster == 1L) "more classes" else
           "a fit of more classes", " (see ?shared_paths).")
}

#' Print a Zelkora fit
#'
#' Shows the selected number of classes, the criteria of the selected model,
#' and for every class its proportion, its blocks of several variables (with
#' their `rho`) and how many variables are alone, in lines that fit the width
#' of the console (`getOption("width")`) whatever the number of variables.
#' The blocks of several variables of a class are numbered 1, 2, ... in the
#' order in which they first appear along the variables, as in `summary()`,
#' [coef()][coef.zelkora] and the plots. A block whose `rho` is 0 is shown
#' as "independent": its variables are independent given the class, and it
#' is not counted among the blocks of dependent variables. A block whose
#' variables do not fit on one line is cut with "... and N more" when two
#' or more would be left out, and wrapped otherwise.
#' When one class is selected and it has blocks of dependent variables, a
#' line says that no clusters were found but variables are associated; when
#' blocks of one class put the same individuals on their paths, a line says
#' that they may stand for classes ([shared_paths()]).
#'
#' @param x an object of class `"zelkora"`.
#' @param digits number of significant digits.
#' @param max_blocks the largest number of blocks listed per class; the
#'   others are counted (`summary()` lists them all).
#' @param nbcluster `NULL` for the selected model, or one of the numbers of
#'   classes fitted, to show the best fit of that K.
#' @param ... unused: an argument given here is an error naming it.
#' @return `x`, invisibly.
#' @examples
#' data(carcinoma)
#' fit <- zelkora(carcinoma, nbcluster = 2, nb_iter_stop = 5, seed = 1)
#' print(fit)
#' @md
#' @export
print.zelkora <- function(x, digits = max(3L, getOption("digits") - 3L), max_blocks = 5L, nbcluster = NULL, ...) {
  no_extra_arguments("print", ...)
  selected <- x$nbcluster
  x <- at_nbcluster(x, nbcluster)
  width <- out_width()
  head <- c(
    if (x$nbcluster == selected)
      paste0("Zelkora block mixture: ", x$nbcluster, if (x$nbcluster == 1) " class" else " classes",
             " selected among K = ", ks_text(names(x$fits)),
             if (identical(x$criterion, "ICL")) " by ICL" else "",
             if (length(x$fits) > 1L && x$nbcluster == max(as.integer(names(x$fits))))
               paste0(" (the largest K tried: the ", if (is.null(x$criterion)) "BIC" else x$criterion,
                      " may rise further)") else "")
    else
      paste0("Zelkora block mixture: the best fit of ", x$nbcluster, if (x$nbcluster == 1) " class" else " classes",
             " (the ", if (is.null(x$criterion)) "BIC" else x$criterion, " selects K = ", selected,
             " among K = ", ks_text(names(x$fits)), ")"),
    paste0("log-likelihood ", format(x$loglik, digits = digits + 3L),
           ", BIC ", format(x$bic, digits = digits + 3L), " (larger is better)",
           if (!is.null(x$icl)) paste0(", ICL ", format(x$icl, digits = digits + 3L)) else "",
           if (!is.null(x$entropy_r2) && !is.na(x$entropy_r2))
             paste0(", entropy R2 ", format(round(x$entropy_r2, 3), nsmall = 3)) else ""),
    paste0(x$nb_param, " free parameters, ", x$n, " individuals, ", length(x$variables), " variables",
           if (any(x$missing_rates > 0))
             paste0(", ", format(round(100 * mean(x$missing_rates), 1), nsmall = 1), "% of the answers missing")),
    covariates_line(x),
    no_cluster_note(x), shared_paths_note(x))
  lines <- c(unlist(lapply(head, strwrap, width = width, exdent = 2L)), "")
  for (k in seq_along(x$blocks))
    lines <- c(lines, class_lines(x$blocks[[k]], x$proportions[[k]], k, width, max_blocks, min(digits, 3L)))
  cat(strtrim(lines, width), sep = "\n")
  invisible(x)
}

#' Summarise a Zelkora fit
#'
#' Gathers the criteria of every run, the class proportions and the blocks
#' of every class with their dependency weights, and sets the best model
#' found by the structure search beside the best latent class model (every
#' variable alone in its block).
#'
#' The printed criteria table has one row per K and kind of run: `K`, `kind`
#' (`searched` or `indep.`, the independence runs), `loglik`, `BIC`, `ICL`,
#' `R2` (entropy R2 of the classification), `npar` (free parameters), `iter`
#' and `conv` (polishing iterations and whether it converged: `yes`, `no`,
#' or `cut` when it stopped at `polish_maxit` with a material rise of the
#' log-likelihood left, see `polish_cut` in [zelkora()]'s `criteria`), `at best`
#' (runs of that K that reached its best BIC) and `*` on the selected model.
#' When the console is narrow, `iter`, `conv`, `npar` and `R2` are left out,
#' in that order, until the table fits. Every block of several variables is
#' listed with its `rho` (a block whose `rho` is 0 as "independent": its
#' variables are independent given the class); variables alone are counted
#' by class.
#'
#' @param object an object of class `"zelkora"`.
#' @param x an object of class `"summary.zelkora"`.
#' @param digits number of significant digits.
#' @param nbcluster `NULL` for the selected model, or one of the numbers of
#'   classes fitted, to summarise the best fit of that K.
#' @param stability `NULL`, or the result of [stability()] for this fit:
#'   its table of how often the variables of each block stay together in
#'   bootstrap refits is then shown.
#' @param ... unused: an argument given to `summary()` here is an error
#'   naming it.
#' @return `summary()` returns an object of class `"summary.zelkora"`, a list
#'   with `criteria` (the best run of every K and kind of run), `runs` (all
#'   runs), `proportions`, `blocks` (a data frame with one row per block of
#'   every class: its `class`, its number `block` (1, 2, ... for the blocks
#'   of several variables of the class in the order in which they first
#'   appear along the variables, as [coef()][coef.zelkora] numbers them;
#'   `NA` for a variable alone), `variables`, `size` (the number of
#'   variables), `rho`, `identified` (see [coef()][coef.zelkora]) and
#'   `independent` (a variable alone, or a block whose `rho` is 0: its
#'   variables are independent given the class)), `block_list` (the
#'   `blocks` element of the fit), `comparison` (a data frame of the best
#'   searched and the best independence model: K, log-likelihood, BIC,
#'   number of parameters, which prints K and the parameters as whole
#'   numbers) and
#'   the selected `nbcluster`, `loglik`, `bic`, `icl`, `entropy_r2`,
#'   `nb_param`, `n`.
#'   `print()` returns its argument invisibly.
#' @examples
#' data(carcinoma)
#' fit <- zelkora(carcinoma, nbcluster = 1:2, nb_iter_stop = 5, seed = 1)
#' s <- summary(fit)
#' s
#' s$comparison
#' @md
#' @export
summary.zelkora <- function(object, nbcluster = NULL, stability = NULL, ...) {
  no_extra_arguments("summary", ...)
  if (!is.null(stability) && !inherits(stability, "zelkora_stability"))
    stop_arg("stability must be the result of stability(), not ", show_value(stability))
  object <- at_nbcluster(object, nbcluster)
  crit <- object$criteria
  best_of <- function(rows) {
    if (!any(rows)) return(NULL)
    i <- which(rows)[which.max(score(crit$bic[rows]))]
    crit[i, , drop = FALSE]
  }
  per_kind <- do.call(rbind, lapply(split(seq_len(nrow(crit)), list(crit$structure, crit$nbcluster)),
                                    function(i) if (length(i)) best_of(seq_len(nrow(crit)) %in% i)))
  per_kind <- per_kind[order(per_kind$nbcluster, per_kind$structure != "searched"), , drop = FALSE]
  rownames(per_kind) <- NULL

  kinds <- c("searched", "independence")
  comp <- lapply(kinds, function(s) best_of(crit$structure == s))
  comparison <- data.frame(
    row.names = c("nbcluster", "loglik", "bic", "nb_param"),
    searched = if (is.null(comp[[1]])) NA_real_ else unlist(comp[[1]][c("nbcluster", "loglik", "bic", "nb_param")]),
    independence = if (is.null(comp[[2]])) NA_real_ else unlist(comp[[2]][c("nbcluster", "loglik", "bic", "nb_param")]))

  rows <- list()
  for (k in seq_along(object$blocks)) {
    num <- block_numbers(object$blocks[[k]])
    for (b in seq_along(object$blocks[[k]])) {
      blk <- object$blocks[[k]][[b]]
      rows[[length(rows) + 1L]] <- data.frame(
        class = k, block = num[b], variables = paste(blk$variables, collapse = ", "),
        size = length(blk$variables), rho = blk$rho, identified = block_identified(blk),
        independent = length(blk$variables) == 1L || block_independent(blk), stringsAsFactors = FALSE)
    }
  }
  cols <- intersect(c("nbcluster", "structure", "loglik", "bic", "icl", "entropy_r2", "nb_param",
                      "iterations", "converged", "polish_cut", "n_at_best", "selected"), names(per_kind))
  class(comparison) <- c("zelkora_comparison", "data.frame")
  out <- list(nbcluster = object$nbcluster, loglik = object$loglik, bic = object$bic,
              icl = object$icl, entropy_r2 = object$entropy_r2,
              nb_param = object$nb_param, n = object$n, proportions = object$proportions,
              sigma = object$sigma, blocks = do.call(rbind, rows), block_list = object$blocks,
              criteria = per_kind[, cols],
              runs = crit, comparison = comparison, call = object$call,
              shared_paths = shared_paths_note(object), stability = stability)
  class(out) <- "summary.zelkora"
  out
}

# The comparison of summary() as text: the counts (K, parameters) as whole
# numbers, the log-likelihood and BIC with two decimals at least.
comparison_shown <- function(cmp, digits) {
  counts <- rownames(cmp) %in% c("nbcluster", "nb_param")
  show_col <- function(v) {
    out <- character(length(v))
    out[counts] <- ifelse(is.na(v[counts]), "NA", format(round(v[counts]), scientific = FALSE))
    out[!counts] <- format(v[!counts], digits = digits + 3L, nsmall = 2)
    out
  }
  data.frame(lapply(cmp, show_col), row.names = rownames(cmp), check.names = FALSE)
}

#' @export
print.zelkora_comparison <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print(comparison_shown(x, digits), right = TRUE)
  invisible(x)
}

# The criteria table as lines no wider than `width`: columns are left out,
# least useful first, until it fits.
criteria_lines <- function(crit, runs, width) {
  fmt <- function(v, d) ifelse(is.na(v), "NA", formatC(v, format = "f", digits = d))
  kind <- c(searched = "searched", independence = "indep.")[crit$structure]
  kind[is.na(kind)] <- crit$structure[is.na(kind)]
  n_runs <- vapply(crit$nbcluster, function(K) sum(runs$nbcluster == K), integer(1))
  cols <- list(
    K = as.character(crit$nbcluster),
    kind = kind,
    loglik = fmt(crit$loglik, 2),
    BIC = fmt(crit$bic, 2),
    ICL = if (!is.null(crit$icl)) fmt(crit$icl, 2),
    R2 = if (!is.null(crit$entropy_r2)) ifelse(is.na(crit$entropy_r2), "-", fmt(crit$entropy_r2, 3)),
    npar = as.character(crit$nb_param),
    iter = ifelse(is.na(crit$iterations), "-", as.character(crit$iterations)),
    conv = ifelse(is.na(crit$converged), "-", ifelse(crit$converged, "yes",
                  if (is.null(crit$polish_cut)) "no" else ifelse(crit$polish_cut %in% TRUE, "cut", "no"))),
    `at best` = paste0(crit$n_at_best, "/", n_runs),
    ` ` = ifelse(crit$selected, "*", ""))
  cols <- cols[!vapply(cols, is.null, logical(1))]
  left <- c("kind", " ")
  render <- function(cols) {
    w <- vapply(names(cols), function(nm) max(nchar(c(nm, cols[[nm]]))), integer(1))
    one <- function(vals) paste(vapply(seq_along(cols), function(j) {
      formatC(vals[j], width = if (names(cols)[j] %in% left) -w[j] else w[j])
    }, character(1)), collapse = " ")
    lines <- c(one(names(cols)), vapply(seq_along(cols[[1]]), function(i)
      one(vapply(cols, `[`, character(1), i)), character(1)))
    sub("\\s+$", "", lines)
  }
  lines <- render(cols)
  for (drop in c("iter", "conv", "npar", "R2")) {
    if (max(nchar(lines)) <= width) break
    cols[[drop]] <- NULL
    lines <- render(cols)
  }
  strtrim(lines, width)
}

#' @rdname summary.zelkora
#' @export
print.summary.zelkora <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  width <- out_width()
  call_text <- paste(deparse(x$call, width.cutoff = 500L), collapse = " ")
  lines <- c(paste0("Call: ", if (nchar(call_text) > width - 6L)
    paste0(substr(call_text, 1L, width - 9L), "...") else call_text), "",
    strwrap(paste0("Best run of every K and kind (", nrow(x$runs), " runs in all):"), width),
    criteria_lines(x$criteria, x$runs, width), "",
    strwrap("Block model found by the search beside the latent class model (best of each):", width))
  cmp <- x$comparison
  lines <- c(lines, utils::capture.output(print(comparison_shown(cmp, digits), right = TRUE)),
             paste("BIC difference (searched - independence):",
                   format(cmp["bic", "searched"] - cmp["bic", "independence"], digits = digits)), "",
             strwrap(paste0("Selected model: ", x$nbcluster, if (x$nbcluster == 1) " class" else " classes",
                            ", ", x$nb_param, " free parameters"), width = width, exdent = 2L),
             strwrap(paste0("log-likelihood ", format(x$loglik, digits = digits + 3L),
                            ", BIC ", format(x$bic, digits = digits + 3L),
                            if (!is.null(x$icl)) paste0(", ICL ", format(x$icl, digits = digits + 3L)) else ""),
                     width = width, indent = 2L, exdent = 2L))
  note <- no_cluster_note(list(nbcluster = x$nbcluster, blocks = x$block_list))
  if (length(note)) lines <- c(lines, strwrap(note, width))
  if (length(x$shared_paths)) lines <- c(lines, strwrap(x$shared_paths, width))
  lines <- c(lines, "", "Class proportions:",
             strwrap(paste(sprintf("%d: %s", seq_along(x$proportions),
                                   format(round(x$proportions, digits), nsmall = digits)), collapse = "  "),
                     width = width, indent = 2L, exdent = 2L), "",
             strwrap("Blocks of several variables (rho: weight of the dependency part):", width))
  blocks <- x$blocks
  multi <- blocks[blocks$size > 1L, , drop = FALSE]
  if (!nrow(multi)) lines <- c(lines, "  none: every variable is alone in its block in every class")
  for (i in seq_len(nrow(multi))) {
    lab <- if (multi$independent[i])
      sprintf("class %d, block %d (%d variables, rho 0: independent): ", multi$class[i], multi$block[i],
              multi$size[i])
    else if (multi$identified[i])
      sprintf("class %d, block %d (%d variables, rho %.3f): ", multi$class[i], multi$block[i], multi$size[i],
              multi$rho[i])
    else sprintf("class %d, block %d (pair, rho not identified): ", multi$class[i], multi$block[i])
    txt <- strwrap(paste0(lab, multi$variables[i]), width = width, indent = 2L, exdent = 4L)
    lines <- c(lines, txt)
  }
  alone <- tapply(blocks$size == 1L, factor(blocks$class, levels = seq_along(x$proportions)), sum)
  lines <- c(lines, strwrap(paste0("Variables alone in their block: ",
                                   paste(sprintf("class %d: %d", seq_along(alone), alone), collapse = ", ")),
                            width = width, exdent = 2L))
  if (!is.null(x$stability))
    lines <- c(lines, "", strwrap(paste0("Stability of the blocks over ", x$stability$B, " bootstrap refits:"), width),
               stability_lines(x$stability, 2L, width))
  cat(strtrim(lines, width), sep = "\n")
  invisible(x)
}

#' Log-likelihood of a Zelkora fit
#'
#' Returns the log-likelihood of the selected model with its number of free
#' parameters (`df`) and of individuals (`nobs`), so that [stats::AIC()] and
#' [stats::BIC()] apply. Note that Zelkora's BIC follows the
#' larger-is-better convention: `BIC(fit)` equals `-2 * fit$bic`.
#'
#' @param object an object of class `"zelkora"`.
#' @param nbcluster `NULL` for the selected model, or one of the numbers of
#'   classes fitted, for the best fit of that K.
#' @param ... unused: an argument given here is an error naming it (other
#'   fits, for `BIC()`).
#' @return An object of class `"logLik"`; `nobs()` returns the number of
#'   individuals.
#' @examples
#' data(carcinoma)
#' fit <- zelkora(carcinoma, nbcluster = 1:2, nb_iter_stop = 5, seed = 1)
#' logLik(fit)
#' AIC(fit)
#' BIC(fit)
#' -2 * fit$bic
#' @md
#' @export
logLik.zelkora <- function(object, nbcluster = NULL, ...) {
  no_extra_arguments("logLik", ...)
  f <- pick_fit(object, nbcluster)
  structure(f$loglik, df = f$nb_param, nobs = object$n, class = "logLik")
}

#' @rdname logLik.zelkora
#' @importFrom stats BIC
#' @export
BIC.zelkora <- function(object, ..., nbcluster = NULL) {
  if (!...length()) return(stats::BIC(logLik(object, nbcluster = nbcluster)))
  # Several fits: one row each, as stats::BIC() gives them.
  lls <- lapply(list(object, ...), stats::logLik)
  call <- match.call()
  call$nbcluster <- NULL
  data.frame(df = vapply(lls, function(l) as.double(attr(l, "df")), 0),
             BIC = vapply(lls, function(l) stats::BIC(l), 0), row.names = make.unique(as.character(call[-1L])))
}

#' @rdname logLik.zelkora
#' @export
nobs.zelkora <- function(object, ...) object$n

#' Classify new individuals
#'
#' Computes the class membership probabilities of new individuals under a
#' fitted model. Columns of `newdata` are matched with the fitted variables
#' by name (other columns are ignored) and values with the fitted levels by
#' label, whatever the order of the levels of a factor.
#'
#' @param object an object of class `"zelkora"`.
#' @param newdata a data frame (or a matrix with column names) holding the
#'   fitted variables, and the covariates of a fit with covariates of class
#'   membership (the priors of a row are those of its covariates). When
#'   missing, the fitted data are classified.
#' @param type `"class"` for the class of largest posterior probability,
#'   `"posterior"` for the matrix of posterior probabilities.
#' @param nbcluster `NULL` for the selected model, or one of the numbers of
#'   classes fitted, for the best fit of that K.
#' @param unseen what a value of `newdata` that is not a level of the fitted
#'   data means: `"missing"` (the default) reads it as a missing answer of
#'   that row, so that the row is classified by its other answers (the
#'   class densities of the answers given, as for a missing value), with
#'   one warning (class `"zelkora_warning_unseen"`) naming the variables and
#'   levels; `"error"` refuses `newdata` with an error naming the column and
#'   the level.
#' @param ... unused: an argument given here is an error naming it.
#' @return An integer vector of classes, or an n x K matrix of probabilities
#'   whose rows sum to 1. A missing value in `newdata` is a missing answer
#'   (the class densities are those of the answers given, as
#'   `missing = "marginal"` fits them), unless the fit made missing values a
#'   level with `missing = "level"`. Both carry the row names of `newdata` (of the
#'   fitted data when `newdata` is missing) unless these are the automatic
#'   1, 2, .... An individual with probability zero under every
#'   class (a combination that the fit deems impossible) gets `NA`, with a
#'   warning.
#' @examples
#' data(carcinoma)
#' fit <- zelkora(carcinoma, nbcluster = 2, nb_iter_stop = 5, seed = 1)
#' head(predict(fit, carcinoma, type = "posterior"))
#' table(predict(fit, carcinoma), fit$classification)
#' @md
#' @export
predict.zelkora <- function(object, newdata, type = c("class", "posterior"), nbcluster = NULL,
                            unseen = c("missing", "error"), ...) {
  no_extra_arguments("predict", ...)
  type <- match_choice(type, c("class", "posterior"), "type")
  unseen <- match_choice(unseen, c("missing", "error"), "unseen")
  f <- pick_fit(object, nbcluster)
  if (missing(newdata) || is.null(newdata)) {
    post <- f$posterior
  } else {
    codes <- codes_for(object, newdata, unseen)
    warn_unseen(codes)
    design <- if (!is.null(f$model$membership)) design_for(object$covariates, newdata)
    post <- posterior_from_log(log_joint(f$model, codes, design))
    dimnames(post) <- list(kept_row_names(newdata), names(f$proportions))
    lost <- !is.finite(rowSums(post))
    if (!is.null(design)) lost <- unknown_covariates(design, lost)
    if (any(lost))
      warning(sum(lost), if (sum(lost) > 1L) " rows of newdata have" else " row of newdata has",
              " probability zero under every class; posterior and class set to NA", call. = FALSE)
  }
  if (type == "posterior") return(post)
  cl <- max.col_first(post)
  names(cl) <- rownames(post)
  cl
}

#' Draw data from a fitted Zelkora model
#'
#' Draws individuals from the mixture of the selected model: a class from
#' the proportions, then every block of that class, either from its
#' dependency part (with probability `rho`: the first variable from `tau`,
#' the others from the correspondence `delta`) or from its independence
#' part (each variable from its own `alpha`).
#'
#' @param object an object of class `"zelkora"`.
#' @param nsim the number of individuals to draw (by default as many as were
#'   fitted). With covariates of class membership, one individual is drawn
#'   per row of the fitted data or of `newdata`, its class from the priors
#'   of its covariates, and `nsim`, if given, must be that number of rows.
#' @param seed `NULL`, or a number to seed R's generator with (the state of
#'   the generator is restored afterwards), as in [stats::simulate()].
#' @param nbcluster `NULL` for the selected model, or one of the numbers of
#'   classes fitted.
#' @param newdata for a fit with covariates, a data frame of the covariates
#'   of the individuals to draw (`NULL`: those of the fitted data).
#' @param missing `FALSE` (the default) to draw every answer; `TRUE` to
#'   remove answers afterwards, completely at random, at the rate of missing
#'   answers of each variable in the fitted data (`object$missing_rates`,
#'   zero unless the fit used `missing = "marginal"`).
#' @param ... unused: an argument given here is an error naming it.
#' @return A data frame of factors with the fitted variables and levels, one
#'   row per individual (a level made of missing values by
#'   `missing = "level"` is drawn as `NA`); attribute `"class"` is not touched, attribute
#'   `"cluster"` holds the class each row was drawn from and attribute
#'   `"seed"` the generator state, as for [stats::simulate()].
#' @examples
#' data(carcinoma)
#' fit <- zelkora(carcinoma, nbcluster = 2, nb_iter_stop = 5, seed = 1)
#' sim <- simulate(fit, nsim = 500, seed = 42)
#' head(sim)
#' table(attr(sim, "cluster")) / 500
#' fit$proportions
#' @md
#' @export
simulate.zelkora <- function(object, nsim = NULL, seed = NULL, nbcluster = NULL, missing = FALSE, newdata = NULL,
                             ...) {
  no_extra_arguments("simulate", ...)
  design <- simulation_design(object, nsim, newdata)
  if (is.null(nsim)) nsim <- if (is.null(design)) object$n else nrow(design)
  nsim <- check_count(nsim, "nsim", min = 1)
  missing <- check_flag(missing, "missing")
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    rng_state <- get(".Random.seed", envir = globalenv())
  } else {
    old <- get(".Random.seed", envir = globalenv())
    set.seed(seed)
    rng_state <- structure(seed, kind = as.list(RNGkind()))
    on.exit(assign(".Random.seed", old, envir = globalenv()))
  }
  f <- pick_fit(object, nbcluster)
  model <- f$model
  K <- length(model$proportions)
  cl <- if (is.null(design)) sample.int(K, nsim, replace = TRUE, prob = model$proportions) else
    draw_classes(model$membership$coefficients, design)
  # The blocks draw their individuals in the native code, from R's generator.
  codes <- .Call(C_zelkora_draw, native_model(model), cl - 1L, length(object$variables))
  rates <- object$missing_rates
  if (missing && !is.null(rates)) {
    for (j in which(rates > 0)) codes[stats::runif(nsim) < rates[[j]], j] <- NA_integer_
  }
  out <- lapply(seq_along(object$variables), function(j) {
    level_factor(object$levels[[j]], codes[, j])
  })
  names(out) <- object$variables
  out <- as.data.frame(out, optional = TRUE, stringsAsFactors = FALSE)
  names(out) <- object$variables
  attr(out, "cluster") <- cl
  attr(out, "seed") <- rng_state
  out
}
