# Blocks whose dependency parts classify the rows alike: the sign that a
# class of the fit holds several classes, which its blocks describe instead.

#' Blocks that share one classification of the rows
#'
#' The dependency part of a block puts each individual either on one of its
#' paths (the combination of levels that goes with one level of its first
#' variable) or in its independence part. When several blocks of one class
#' put the same individuals on the same paths, their dependency parts
#' describe one grouping of the individuals: a latent class that the fit
#' reads as blocks. On data of two well separated classes and many
#' variables, for instance, a one-class fit can reach a good BIC with blocks
#' whose two paths are the two classes' answers. `shared_paths()` finds such
#' blocks; `print()` and `summary()` of a fit say when it finds some, and a
#' fit with more classes (`nbcluster`) is then worth comparing.
#'
#' In class k, each row is given, for every block of two variables or more
#' whose dependency part holds at least two paths, the path it lies on when
#' its posterior probability of being in the dependency part is above 1/2
#' (and none otherwise). Two blocks are linked when these paths, over the
#' rows that both blocks put on a path (at least a quarter of the class's
#' weight), weighted by the rows' counts and their posterior probability of
#' class k, have a Cramer's V of at least `link`. A set of at least
#' `min_blocks` linked blocks is reported when the grouping they share (each
#' row in the group that most of the set's blocks give it) puts at least
#' `min_share` of the class's weight in each of two groups or more.
#'
#' @param object A fit of [zelkora()].
#' @param nbcluster The number of classes of the fit to examine (`NULL`:
#'   the selected one).
#' @param link The Cramer's V from which two blocks count as classifying the
#'   rows alike.
#' @param min_blocks The fewest blocks that make a shared classification.
#' @param min_share The smallest share of the class's weight that each of
#'   two groups must hold.
#' @return An object of class `"zelkora_shared_paths"`: a data frame with one
#'   row per shared classification found (`class`, the number of `blocks`
#'   and of `variables` they hold, the number of `groups`, their weights
#'   `sizes` as text, and the mean Cramer's V among the blocks `v`), with
#'   the attribute `groups`, a list holding for each row of the data frame
#'   the group of every row of the data (`NA` for a row that no block of the
#'   set puts on a path, or of weight 0).
#' @examples
#' # Two classes of 25 individuals, 60 binary answers, read as one class
#' # with blocks of 6 variables.
#' set.seed(1)
#' cl <- rep(1:2, each = 25)
#' x <- matrix(cl, 50, 60)
#' flip <- matrix(runif(3000) < 0.05, 50)
#' x[flip] <- sample(1:2, sum(flip), replace = TRUE)
#' x <- as.data.frame(lapply(as.data.frame(x), factor))
#' one <- zelkora(x, 1, sigma_init = rep(1:10, each = 6), nb_iter_stop = 0, seed = 1)
#' shared_paths(one)
#' @export
shared_paths <- function(object, nbcluster = NULL, link = 0.8, min_blocks = 3L, min_share = 0.1) {
  pat <- fit_patterns(object)
  f <- pick_fit(object, nbcluster)
  codes <- pat$codes
  counts <- if (is.null(pat$counts)) rep(1, nrow(codes)) else pat$counts
  lj <- log_joint(f$model, codes)
  post <- posterior_from_log(lj)
  post[is.na(post)] <- 0
  rows <- list()
  groups <- list()
  for (k in seq_along(f$model$classes)) {
    w <- counts * post[, k]
    if (sum(w) <= 0) next
    blocks <- f$model$classes[[k]]
    labels <- list()
    nvars <- integer(0)
    for (blk in blocks) {
      lab <- path_labels(blk, codes)
      if (is.null(lab)) next
      held <- tapply(w[!is.na(lab) & lab > 0], lab[!is.na(lab) & lab > 0], sum)
      if (sum(held >= min_share * sum(w)) < 2L) next
      labels[[length(labels) + 1L]] <- lab
      nvars <- c(nvars, length(blk$vars))
    }
    B <- length(labels)
    if (B < min_blocks) next
    V <- diag(1, B)
    for (a in seq_len(B - 1L)) for (b in (a + 1L):B) V[a, b] <- V[b, a] <- weighted_v(labels[[a]], labels[[b]], w)
    for (comp in linked_sets(V >= link)) {
      if (length(comp) < min_blocks) next
      g <- consensus_groups(labels[comp], V[comp, comp, drop = FALSE], w, min_share)
      sizes <- sort(tapply(w[!is.na(g)], g[!is.na(g)], sum), decreasing = TRUE)
      if (length(sizes) < 2L || any(sizes < min_share * sum(w))) next
      g <- match(g, as.integer(names(sizes)))
      rows[[length(rows) + 1L]] <- data.frame(
        class = k, blocks = length(comp), variables = sum(nvars[comp]), groups = length(sizes),
        sizes = paste(format(round(sizes, 1), trim = TRUE), collapse = ", "),
        v = mean(V[comp, comp][upper.tri(V[comp, comp])]), stringsAsFactors = FALSE)
      groups[[length(groups) + 1L]] <- if (is.null(pat$row)) g else
        stats::setNames(g[pat$row], rownames(object$posterior))
    }
  }
  out <- if (length(rows)) do.call(rbind, rows) else
    data.frame(class = integer(0), blocks = integer(0), variables = integer(0), groups = integer(0),
               sizes = character(0), v = numeric(0), stringsAsFactors = FALSE)
  structure(out, groups = groups, nbcluster = length(f$model$classes),
            class = c("zelkora_shared_paths", "data.frame"))
}

#' @export
print.zelkora_shared_paths <- function(x, ...) {
  K <- attr(x, "nbcluster")
  if (!nrow(x)) {
    cat("No blocks share one classification of the individuals (K = ", K, ").\n", sep = "")
    return(invisible(x))
  }
  cat("Blocks that classify the individuals alike (K = ", K, "):\n", sep = "")
  for (i in seq_len(nrow(x)))
    cat(sprintf("  class %d: %d blocks (%d variables) put the individuals in %d groups of weights %s (mean V %.2f)\n",
                x$class[i], x$blocks[i], x$variables[i], x$groups[i], x$sizes[i], x$v[i]))
  cat("Their dependency parts may stand for classes: compare with a fit of more classes.\n")
  invisible(x)
}

# The path of `blk` each row of `codes` lies on when its posterior
# probability of the dependency part is above 1/2, 0 when it is not (or the
# row lies on no path), NA when an answer of the block is missing; NULL for
# a block without a dependency part.
path_labels <- function(blk, codes) {
  if (is.null(blk$delta) || !(blk$rho > 0)) return(NULL)
  x <- codes[, blk$vars, drop = FALSE]
  miss <- rowSums(x == 0) > 0
  h <- x[, 1]
  h[miss] <- 1L
  on <- !miss
  for (j in seq_len(ncol(x))[-1]) on <- on & x[, j] == blk$delta[j, h]
  indep <- rep(1, nrow(x))
  for (j in seq_len(ncol(x))) indep <- indep * ifelse(miss, 1, blk$alpha[[j]][pmax(x[, j], 1L)])
  dep <- ifelse(on, blk$rho * blk$tau[h], 0)
  lab <- ifelse(dep > (1 - blk$rho) * indep, h, 0L)
  lab[miss] <- NA_integer_
  as.integer(lab)
}

# The groups of the rows that a set of linked blocks describe: the paths of
# the block most associated with the others are the groups, each path of
# another block goes with the group it shares most weight with, and each
# row takes the group that most of the blocks that put it on a path give
# it (the first on ties; NA for a row on no path).
consensus_groups <- function(labels, V, w, min_share) {
  ref <- labels[[which.max(rowSums(V))]]
  on_ref <- !is.na(ref) & ref > 0
  held <- tapply(w[on_ref], ref[on_ref], sum)
  groups <- as.integer(names(held)[held >= min_share * sum(w)])
  votes <- matrix(0L, length(ref), length(groups))
  for (lab in labels) {
    both <- !is.na(lab) & lab > 0 & on_ref & ref %in% groups
    if (!any(both)) next
    tab <- tapply(w[both], list(lab[both], match(ref[both], groups)), sum)
    tab[is.na(tab)] <- 0
    to <- stats::setNames(max.col(tab, ties.method = "first"), rownames(tab))
    on <- !is.na(lab) & lab > 0 & as.character(lab) %in% names(to)
    idx <- to[as.character(lab[on])]
    votes[cbind(which(on), idx)] <- votes[cbind(which(on), idx)] + 1L
  }
  g <- groups[max.col(votes, ties.method = "first")]
  g[rowSums(votes) == 0L] <- NA_integer_
  g
}

# Weighted Cramer's V of two labellings over the rows that both put on a
# path (label above 0), when those hold at least a quarter of the weight;
# 0 otherwise.
weighted_v <- function(a, b, w) {
  ok <- !is.na(a) & !is.na(b) & a > 0 & b > 0 & w > 0
  if (sum(w[ok]) < 0.25 * sum(w[w > 0])) return(0)
  tab <- tapply(w[ok], list(a[ok], b[ok]), sum)
  tab[is.na(tab)] <- 0
  if (min(dim(tab)) < 2L) return(0)
  n <- sum(tab)
  e <- outer(rowSums(tab), colSums(tab)) / n
  chi2 <- sum((tab - e)^2 / e)
  sqrt(chi2 / (n * (min(dim(tab)) - 1)))
}

# The sets of indices joined by a symmetric logical matrix of links.
linked_sets <- function(adj) {
  n <- nrow(adj)
  set <- seq_len(n)
  for (a in seq_len(n)) for (b in which(adj[a, ])) {
    sa <- set[a]
    sb <- set[b]
    if (sa != sb) set[set == sb] <- sa
  }
  unname(split(seq_len(n), set))
}
