# Conversion and checking of the user's data and arguments. Everything the
# native fit relies on (codes 1 ... m_j, no missing values, labels, counts)
# is checked here, with messages that name the argument or the column.

# Every condition of the package carries a class of its own beside the base
# class, so that callers can catch or silence one kind without matching text:
# "zelkora_error_argument" for arguments and data that cannot be used,
# "zelkora_warning_levels" for columns with suspiciously many levels,
# "zelkora_message_levels" for unused levels dropped.
stop_arg <- function(...) {
  stop(errorCondition(paste0(...), class = c("zelkora_error_argument", "zelkora_error"), call = NULL))
}

warn_zk <- function(class, ...) {
  warning(warningCondition(paste0(...), class = c(class, "zelkora_warning"), call = NULL))
}

message_zk <- function(class, ...) {
  message(structure(class = c(class, "zelkora_message", "message", "condition"),
                    list(message = paste0(..., "\n"), call = NULL)))
}

# match.arg() with a message that names the argument.
match_choice <- function(x, choices, name, several = FALSE) {
  if (identical(x, choices)) return(if (several) choices else choices[1])
  if (!is.character(x) || !length(x) || anyNA(x) || (!several && length(x) != 1L))
    stop_arg(name, " must be ", if (several) "one or more of " else "one of ",
             paste0("\"", choices, "\"", collapse = ", "), ", not ", show_value(x))
  hit <- pmatch(x, choices, duplicates.ok = TRUE)
  if (anyNA(hit))
    stop_arg(name, " must be ", if (several) "one or more of " else "one of ",
             paste0("\"", choices, "\"", collapse = ", "), "; unknown: ",
             paste0("\"", x[is.na(hit)], "\"", collapse = ", "))
  unique(choices[hit])
}

# A column given as numbers with more distinct values than this is most
# likely a measurement rather than a category; zelkora() warns about it.
max_numeric_levels <- 20L

# Turns `data` into an n x d matrix of integer codes 1 ... m_j, with the
# levels of every variable and their names.
prepare_data <- function(data, missing = "fail", drop_unused_levels = TRUE) {
  if (is.matrix(data)) {
    if (!(is.numeric(data) || is.logical(data) || is.character(data)))
      stop_arg("data: a matrix must hold integer codes, logicals or characters, not ", typeof(data))
    cols <- lapply(seq_len(ncol(data)), function(j) data[, j])
    nms <- colnames(data)
    if (is.null(nms)) nms <- paste0("V", seq_len(ncol(data)))
    nrow_data <- nrow(data)
  } else if (is.data.frame(data)) {
    cols <- as.list(data)
    nms <- names(data)
    nrow_data <- nrow(data)
  } else {
    stop_arg("data must be a data frame or a matrix, not an object of class \"",
             paste(class(data), collapse = "\", \""), "\"")
  }
  if (length(cols) == 0L) stop_arg("data has no columns")
  if (nrow_data == 0L) stop_arg("data has no rows")
  if (anyNA(nms) || any(nms == "")) {
    bad <- which(is.na(nms) | nms == "")
    stop_arg("data: column", if (length(bad) > 1L) "s " else " ", paste(bad, collapse = ", "),
             " must have a name")
  }
  if (anyDuplicated(nms)) {
    stop_arg("data: the column names must be distinct; repeated: ",
             paste0("'", unique(nms[duplicated(nms)]), "'", collapse = ", "))
  }
  names(cols) <- nms

  counts_na <- vapply(cols, function(x) sum(is.na(x)), numeric(1))
  all_na <- names(counts_na)[counts_na == nrow_data]
  if (length(all_na)) {
    stop_arg("data: column", if (length(all_na) > 1L) "s " else " ",
             paste0("'", all_na, "'", collapse = ", "), " holds only missing values")
  }
  if (missing == "fail" && any(counts_na > 0)) {
    w <- counts_na[counts_na > 0]
    stop_arg("data holds missing values: ",
             paste0("'", names(w), "' (", w, ")", collapse = ", "),
             "; remove them, use missing = \"marginal\" to fit the observed answers ",
             "or missing = \"level\" to make them a level of their own")
  }

  levels <- vector("list", length(cols))
  codes <- matrix(0L, nrow_data, length(cols), dimnames = list(NULL, nms))
  dropped <- list()
  for (j in seq_along(cols)) {
    f <- as_categorical(cols[[j]], nms[j])
    if (drop_unused_levels) {
      unused <- setdiff(levels(f), levels(f)[tabulate(as.integer(f), nlevels(f)) > 0])
      if (length(unused)) {
        dropped[[nms[j]]] <- unused
        f <- factor(f, levels = setdiff(levels(f), unused))
      }
    }
    if (missing == "level" && anyNA(f)) f <- addNA(f, ifany = TRUE)
    levels[[j]] <- levels(f)
    # missing = "marginal": a missing answer is code 0.
    codes[, j] <- if (anyNA(f)) ifelse(is.na(f), 0L, as.integer(f)) else as.integer(f)
  }
  names(levels) <- nms
  if (length(dropped)) {
    shown <- vapply(names(dropped), function(v) {
      u <- dropped[[v]]
      paste0("'", v, "' (", paste0("'", utils::head(u, 5), "'", collapse = ", "),
             if (length(u) > 5L) paste0(" and ", length(u) - 5L, " more") else "", ")")
    }, character(1))
    message_zk("zelkora_message_levels", "dropped unused levels of ",
               paste(shown, collapse = ", "), "; drop_unused_levels = FALSE keeps them")
  }
  warn_many_levels(cols, levels, nms, nrow_data)
  # Row names are kept for the posterior probabilities unless they are the
  # automatic 1, 2, ... of a data frame.
  row_names <- kept_row_names(data)
  list(codes = codes, levels = levels, variables = nms,
       modalities = lengths(levels), n = nrow_data, row_names = row_names, missing = missing)
}

kept_row_names <- function(x) {
  rn <- rownames(x)
  if (is.null(rn) || identical(rn, as.character(seq_len(nrow(x))))) NULL else rn
}

# Warns about columns that are unlikely to be categorical variables: numbers
# with more than `max_numeric_levels` distinct values, and columns with one
# level per row (identifiers), which also make the fit slow.
warn_many_levels <- function(cols, levels, nms, n) {
  m <- lengths(levels)
  id_like <- n >= 10L & m == n
  many <- vapply(cols, function(x) is.numeric(x) && !is.factor(x), logical(1)) &
    m > max_numeric_levels & !id_like
  if (any(id_like))
    warn_zk("zelkora_warning_levels", "column", if (sum(id_like) > 1L) "s " else " ",
            paste0("'", nms[id_like], "'", collapse = ", "), " take", if (sum(id_like) > 1L) "" else "s",
            " a different value in each of the ", n, " rows, like an identifier; ",
            "remove ", if (sum(id_like) > 1L) "them" else "it", " unless ",
            if (sum(id_like) > 1L) "they are categorical variables" else "it is a categorical variable")
  if (any(many))
    warn_zk("zelkora_warning_levels", "numeric column", if (sum(many) > 1L) "s " else " ",
            paste0("'", nms[many], "' (", m[many], " levels)", collapse = ", "),
            if (sum(many) > 1L) " have" else " has", " more than ", max_numeric_levels,
            " distinct values, each made a level; cut() a measurement into classes, ",
            "or give the column as a factor to keep its levels")
}

# Labels of whole numbers, the same whatever their storage type (1e5 and
# 100000L both give "100000").
number_labels <- function(x) {
  x <- as.double(x)
  x[!is.na(x) & x == 0] <- 0
  out <- sprintf("%.0f", x)
  frac <- !is.na(x) & (!is.finite(x) | x != round(x))
  out[frac] <- as.character(x[frac])
  out[is.na(x)] <- NA_character_
  out
}

# One column as a factor: factors keep their levels; characters, logicals and
# whole numbers become factors of their sorted distinct values.
as_categorical <- function(x, name) {
  if (is.factor(x)) return(x)
  if (is.logical(x)) return(factor(x, levels = c(FALSE, TRUE)))
  if (is.character(x)) return(factor(x))
  if (!is.null(dim(x)) || is.list(x))
    stop_arg("data: column '", name, "' is not a plain vector; give one categorical variable per column")
  if (is.numeric(x) && !is.object(x)) {
    ok <- x[!is.na(x)]
    if (any(!is.finite(ok)) || any(ok != round(ok))) {
      bad <- ok[!is.finite(ok) | ok != round(ok)][1]
      stop_arg("data: column '", name, "' is numeric with non-integer values (such as ", format(bad),
               "); give categorical variables as factors, characters, logicals or integer codes")
    }
    u <- sort(unique(ok))
    return(factor(match(x, u), levels = seq_along(u), labels = number_labels(u)))
  }
  stop_arg("data: column '", name, "' is of class \"", paste(class(x), collapse = "\", \""),
           "\"; give categorical variables as factors, characters, logicals or integer codes")
}

check_count <- function(x, name, min = 0) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || !is.finite(x) || x != round(x) || x < min ||
      x > .Machine$integer.max)
    stop_arg(name, " must be one whole number of at least ", min, ", not ", show_value(x))
  as.integer(x)
}

check_seed <- function(seed) {
  if (is.null(seed)) return(NULL)
  if (!is.numeric(seed) || length(seed) != 1L || is.na(seed) || !is.finite(seed) || seed != round(seed) ||
      abs(seed) > .Machine$integer.max)
    stop_arg("seed must be NULL or one whole number, not ", show_value(seed))
  as.integer(seed)
}

check_nbcluster <- function(nbcluster, n, unit = "rows") {
  if (!is.numeric(nbcluster) || length(nbcluster) == 0L || anyNA(nbcluster) ||
      any(!is.finite(nbcluster)) || any(nbcluster != round(nbcluster)) || any(nbcluster < 1))
    stop_arg("nbcluster must hold positive whole numbers of classes, not ", show_value(nbcluster))
  if (any(nbcluster > n))
    stop_arg("nbcluster: ", max(nbcluster), " classes asked but data has only ", n, " ", unit)
  sort(unique(as.integer(nbcluster)))
}

check_sigma_init <- function(sigma_init, variables) {
  d <- length(variables)
  if (is.null(sigma_init)) return(seq_len(d) - 1L)
  if (!is.atomic(sigma_init) || is.matrix(sigma_init) && nrow(sigma_init) != 1L)
    stop_arg("sigma_init must be a vector of one block label per variable")
  if (length(sigma_init) != d)
    stop_arg("sigma_init has length ", length(sigma_init), " but data has ", d, " variables")
  if (anyNA(sigma_init)) stop_arg("sigma_init holds missing values")
  nm <- names(sigma_init)
  if (!is.null(nm)) {
    if (!setequal(nm, variables) || anyDuplicated(nm)) {
      stop_arg("sigma_init: its names must be the variables of data; ",
               "not found: ", paste0("'", setdiff(variables, nm), "'", collapse = ", "))
    }
    sigma_init <- sigma_init[variables]
  }
  if (is.numeric(sigma_init) && any(!is.finite(sigma_init) | sigma_init != round(sigma_init)))
    stop_arg("sigma_init: numeric block labels must be whole numbers, not ", show_value(sigma_init))
  as.vector(sigma_init)
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) stop_arg(name, " must be TRUE or FALSE, not ", show_value(x))
  x
}

check_tol <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || !is.finite(x) || x <= 0)
    stop_arg(name, " must be one positive number, not ", show_value(x))
  as.double(x)
}

show_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (!is.atomic(x)) return(paste("an object of type", typeof(x)))
  s <- paste(format(utils::head(x, 5)), collapse = ", ")
  if (length(x) > 5L) s <- paste0(s, ", ...")
  if (length(x) != 1L) s <- paste0("c(", s, ")")
  if (is.character(x)) s <- paste0("\"", s, "\"")
  s
}

# Codes of new data on the levels of a fit: columns by name, levels by label.
# A level the fit has not seen is an error (unseen = "error") or a missing
# answer (unseen = "missing", code 0); the attribute "unseen" then lists, by
# variable, the levels so read and "unseen_rows" the rows that held one.
codes_for <- function(object, newdata, unseen = "error") {
  if (is.matrix(newdata)) {
    if (is.null(colnames(newdata))) stop_arg("newdata: a matrix needs column names to match the variables")
    newdata <- as.data.frame(newdata, stringsAsFactors = FALSE)
  }
  if (!is.data.frame(newdata)) stop_arg("newdata must be a data frame")
  vars <- object$variables
  absent <- setdiff(vars, names(newdata))
  if (length(absent))
    stop_arg("newdata lacks the variable", if (length(absent) > 1L) "s " else " ",
             paste0("'", absent, "'", collapse = ", "))
  codes <- matrix(0L, nrow(newdata), length(vars), dimnames = list(NULL, vars))
  seen_new <- list()
  rows_new <- logical(nrow(newdata))
  for (j in seq_along(vars)) {
    x <- newdata[[vars[j]]]
    lab <- if (is.factor(x) || is.logical(x)) as.character(x) else if (is.numeric(x)) number_labels(x) else x
    if (!is.character(lab))
      stop_arg("newdata: column '", vars[j], "' is of class \"", class(x)[1], "\", not categorical")
    lev <- object$levels[[vars[j]]]
    m <- match(lab, lev)
    # A missing value is the fitted level of missing values when
    # missing = "level" made one of them, else a missing answer (code 0),
    # over which the class densities are summed.
    m[is.na(m) & is.na(lab)] <- 0L
    if (anyNA(m)) {
      new_levels <- unique(lab[is.na(m)])
      if (unseen == "error")
        stop_arg("newdata: column '", vars[j], "' holds level", if (length(new_levels) > 1L) "s " else " ",
                 paste0("'", new_levels, "'", collapse = ", "), " not seen in the fitted data (levels: ",
                 paste0("'", lev, "'", collapse = ", "), "); unseen = \"missing\" reads them as missing answers")
      seen_new[[vars[j]]] <- new_levels
      rows_new <- rows_new | is.na(m)
      m[is.na(m)] <- 0L
    }
    codes[, j] <- m
  }
  if (length(seen_new)) {
    attr(codes, "unseen") <- seen_new
    attr(codes, "unseen_rows") <- which(rows_new)
  }
  codes
}

# The warning of predict() when levels not seen in the fit were read as
# missing answers: one for all the variables.
warn_unseen <- function(codes) {
  seen_new <- attr(codes, "unseen")
  if (is.null(seen_new)) return(invisible())
  rows <- length(attr(codes, "unseen_rows"))
  what <- vapply(names(seen_new), function(v)
    paste0("'", v, "' (", paste0("'", seen_new[[v]], "'", collapse = ", "), ")"), "")
  warn_zk("zelkora_warning_unseen", "newdata: level", if (length(unlist(seen_new)) > 1L) "s" else "",
          " not seen in the fitted data, read as missing answers in ", rows, if (rows == 1L) " row" else " rows",
          ": ", paste(what, collapse = ", "), "; unseen = \"error\" refuses them")
}

# The search draws a variable, or a level, as one of the 32768 values of its
# generator taken modulo their number: past 32768 variables (or levels of
# one variable) some could never be drawn, so such data are refused.
max_draw_range <- 32768L
check_draw_range <- function(prep) {
  if (length(prep$variables) > max_draw_range)
    stop_arg("data has ", length(prep$variables), " variables; zelkora() searches at most ", max_draw_range)
  big <- which(prep$modalities > max_draw_range)
  if (length(big))
    stop_arg("data: column '", prep$variables[big[1]], "' has ", prep$modalities[big[1]],
             " levels; zelkora() searches variables of at most ", max_draw_range, " levels")
}

# The names that users of other clustering packages reach for, and the
# argument of zelkora() that does that job.
peer_arguments <- list(
  nclass = "poLCA's number of classes: use nbcluster, e.g. nbcluster = 2 or nbcluster = 1:4",
  G = "mclust's numbers of classes: use nbcluster, e.g. nbcluster = 1:4",
  gvals = "VarSelLCM's numbers of classes: use nbcluster, e.g. nbcluster = 1:4",
  nrep = "poLCA's repeated starts: use nb_restart (the searched runs after the first per K)",
  maxiter = "poLCA's EM iterations: use polish_maxit (the EM iterations after the search) and nb_iter_stop (its patience)",
  tol = "poLCA's convergence tolerance: use polish_tol",
  nbcores = "VarSelLCM's cores: use threads",
  probs.start = "poLCA's starting probabilities: zelkora() draws its starts; sigma_init sets the starting blocks and seed the draws",
  na.rm = "poLCA's removal of rows with missing answers: use missing (\"marginal\" fits them, \"fail\" refuses them)",
  graphs = "poLCA's plots: use plot(fit)")

# zelkora()'s `...`: an argument of another package gets the name of the
# argument that does its job; anything else is an unused argument.
check_peer_arguments <- function(...) {
  dots <- list(...)
  if (!length(dots)) return(invisible())
  nms <- names(dots)
  if (is.null(nms)) nms <- rep("", length(dots))
  known <- nms[nms %in% names(peer_arguments)]
  if (length(known))
    stop_arg("zelkora() has no argument ", known[1], " (", peer_arguments[[known[1]]], ")")
  shown <- ifelse(nzchar(nms), nms, vapply(dots, function(v) show_value(v), character(1)))
  stop_arg("unused argument", if (length(dots) > 1L) "s" else "", " to zelkora(): ",
           paste(shown, collapse = ", "))
}
