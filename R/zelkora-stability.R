# How stable the block structure of a fit is: refits of the same number of
# classes on bootstrap samples of its individuals, and how often each pair
# of variables of a class shares a block in them.

#' Stability of the block structure under bootstrap refits
#'
#' Refits the model of `nbcluster` classes `B` times, each time on a
#' bootstrap sample of the individuals (the counts of the fitted response
#' patterns drawn from a multinomial distribution with the fitted
#' patterns' shares), and counts, for each class of the fit and each pair
#' of its variables, the share of the refits in which the two variables lie
#' in one block of the matching class. The classes of a refit are matched
#' to those of the fit by the assignment of the individuals that they share
#' most (their posterior probabilities on the fitted patterns).
#'
#' A block whose pairs stay together in most refits is a finding of the
#' data; one whose pairs rarely do is one reading among several of nearly
#' equal fit (its variables are associated in the class, but the sample
#' does not settle which block holds them).
#'
#' @param object A fit of [zelkora()].
#' @param B The number of bootstrap refits.
#' @param nbcluster `NULL` for the selected number of classes, or one of the
#'   numbers of classes fitted.
#' @param seed `NULL`, or a number to seed R's generator with for the
#'   bootstrap samples and the seeds of the refits (the state of the
#'   generator is restored afterwards).
#' @param threads The threads of every refit (as in [zelkora()]).
#' @param ... Further arguments of [zelkora()] for the refits (for example
#'   `nb_restart`, `control`); by default the refits use its defaults.
#' @return An object of class `"zelkora_stability"`: a list with `pairs`, a
#'   data frame with one row per class and pair of variables that share a
#'   block in the fit or in at least one refit (`class`, `variable1`,
#'   `variable2`, `in_fit`: whether they share a block in the fit, `share`:
#'   the share of the refits in which they do), `blocks`, a data frame with
#'   one row per block of several variables of the fit (`class`, `block`,
#'   its number as [print()][print.zelkora()] shows it, `variables`, `size`,
#'   `share`: the mean share of its pairs), and `B`
#'   and `nbcluster`. [summary.zelkora()] shows its `blocks` table when
#'   given it as `stability`.
#' @examples
#' data(carcinoma)
#' fit <- zelkora(carcinoma, nbcluster = 2, nb_iter_stop = 10, nb_restart = 1, seed = 1)
#' st <- stability(fit, B = 5, seed = 1, nb_iter_stop = 10, nb_restart = 1)
#' st
#' summary(fit, stability = st)
#' @export
stability <- function(object, B = 20L, nbcluster = NULL, seed = NULL, threads = NULL, ...) {
  pat <- fit_patterns(object)
  f <- pick_fit(object, nbcluster)
  if (!is.numeric(B) || length(B) != 1L || is.na(B) || B < 1 || B != round(B))
    stop_arg("B must be a whole number of refits, at least 1")
  if (identical(object$missing, "level"))
    stop_arg("stability() refits from the fitted patterns, which a fit with missing = \"level\" does not keep ",
             "as answers: refit the data with zelkora() instead")
  K <- length(f$proportions)
  codes <- pat$codes
  counts <- if (is.null(pat$counts)) rep(1, nrow(codes)) else pat$counts
  N <- round(sum(counts))
  data <- as.data.frame(lapply(seq_along(object$variables), function(j) {
    lev <- object$levels[[j]]
    factor(lev[ifelse(codes[, j] == 0L, NA_integer_, codes[, j])], levels = lev)
  }), optional = TRUE)
  names(data) <- object$variables

  if (!is.null(seed)) {
    old <- if (exists(".Random.seed", envir = globalenv())) get(".Random.seed", envir = globalenv())
    set.seed(seed)
    on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv()) else
      assign(".Random.seed", old, envir = globalenv()), add = TRUE)
  }
  samples <- stats::rmultinom(B, N, counts / sum(counts))
  seeds <- sample.int(.Machine$integer.max, B)

  post <- posterior_from_log(log_joint(f$model, codes))
  post[is.na(post)] <- 0
  d <- length(object$variables)
  together <- array(0, c(K, d, d))
  for (b in seq_len(B)) {
    refit <- suppressMessages(suppressWarnings(
      zelkora(data, nbcluster = K, weights = as.double(samples[, b]), seed = seeds[b], progress = FALSE,
              threads = threads, ...)))
    match_k <- matched_classes(post, posterior_from_log(log_joint(refit$model, codes)), counts)
    for (k in seq_len(K)) {
      s <- refit$sigma[match_k[k], ]
      together[k, , ] <- together[k, , ] + outer(s, s, "==")
    }
  }
  share <- together / B

  pairs <- list()
  blocks <- list()
  for (k in seq_len(K)) {
    s <- f$sigma[k, ]
    in_fit <- outer(s, s, "==")
    keep <- which(upper.tri(in_fit) & (in_fit | share[k, , ] > 0), arr.ind = TRUE)
    keep <- keep[order(keep[, 1], keep[, 2]), , drop = FALSE]
    if (nrow(keep))
      pairs[[k]] <- data.frame(class = k, variable1 = object$variables[keep[, 1]],
                               variable2 = object$variables[keep[, 2]], in_fit = in_fit[keep],
                               share = share[k, , ][keep], stringsAsFactors = FALSE)
    num <- block_numbers(f$blocks[[k]])
    for (lab in sort(unique(s))) {
      v <- which(s == lab)
      if (length(v) < 2L) next
      sub <- share[k, v, v]
      blocks[[length(blocks) + 1L]] <- data.frame(
        class = k, block = num[lab], variables = paste(object$variables[v], collapse = ", "), size = length(v),
        share = mean(sub[upper.tri(sub)]), stringsAsFactors = FALSE)
    }
  }
  empty_pairs <- data.frame(class = integer(0), variable1 = character(0), variable2 = character(0),
                            in_fit = logical(0), share = numeric(0), stringsAsFactors = FALSE)
  empty_blocks <- data.frame(class = integer(0), block = integer(0), variables = character(0), size = integer(0),
                             share = numeric(0), stringsAsFactors = FALSE)
  pairs <- if (length(pairs)) do.call(rbind, pairs) else empty_pairs
  blocks <- if (length(blocks)) do.call(rbind, blocks) else empty_blocks
  rownames(pairs) <- NULL
  rownames(blocks) <- NULL
  structure(list(pairs = pairs, blocks = blocks, B = as.integer(B), nbcluster = K), class = "zelkora_stability")
}

#' @export
print.zelkora_stability <- function(x, digits = 2L, ...) {
  cat("Stability of the blocks over ", x$B, " bootstrap refits (K = ", x$nbcluster, "):\n", sep = "")
  cat(stability_lines(x, digits, out_width()), sep = "\n")
  new <- x$pairs[!x$pairs$in_fit & x$pairs$share > 0.5, , drop = FALSE]
  if (nrow(new)) {
    cat("Pairs in no block of the fit that share one in most refits:\n")
    for (i in seq_len(nrow(new)))
      cat(sprintf("  class %d: %s and %s (%s)\n", new$class[i], new$variable1[i], new$variable2[i],
                  format(round(new$share[i], digits), nsmall = digits)))
  }
  invisible(x)
}

# The blocks table of a stability result as lines no wider than `width`.
stability_lines <- function(x, digits, width) {
  bl <- x$blocks
  if (!nrow(bl)) return("  no block of several variables in the fit")
  unlist(lapply(seq_len(nrow(bl)), function(i)
    strwrap(sprintf("class %d, block %d (%d variables, together in %s of the refits): %s", bl$class[i],
                    bl$block[i], bl$size[i], paste0(format(round(100 * bl$share[i])), "%"), bl$variables[i]),
            width = width, indent = 2L, exdent = 4L)))
}

# For every class of the first posterior matrix, the class of the second
# that shares most of its individuals (the assignment of largest total
# overlap, weighted by `w`; by exhaustive search up to 7 classes, greedily
# beyond).
matched_classes <- function(p, q, w) {
  q[is.na(q)] <- 0
  overlap <- crossprod(p * w, q)
  K <- nrow(overlap)
  if (K <= 7L) {
    perms <- all_permutations(K)
    score <- apply(perms, 1, function(pm) sum(overlap[cbind(seq_len(K), pm)]))
    return(unname(perms[which.max(score), ]))
  }
  out <- integer(K)
  left <- overlap
  for (step in seq_len(K)) {
    at <- which(left == max(left), arr.ind = TRUE)[1, ]
    out[at[1]] <- at[2]
    left[at[1], ] <- -Inf
    left[, at[2]] <- -Inf
  }
  out
}

all_permutations <- function(K) {
  if (K == 1L) return(matrix(1L, 1, 1))
  rest <- all_permutations(K - 1L)
  do.call(rbind, lapply(seq_len(K), function(first)
    cbind(first, matrix(setdiff(seq_len(K), first)[rest], nrow(rest)), deparse.level = 0)))
}
