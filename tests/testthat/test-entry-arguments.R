# Conversion and checking of the arguments of the two .Call entry points.

# A small valid problem: 6 individuals, 3 variables with 3, 2, 3 modalities.
arg_data <- rbind(c(1, 2, 3), c(2, 1, 1), c(3, 2, 2), c(1, 1, 3), c(2, 2, 1), c(3, 1, 2))
valid_args <- list(data = arg_data, modalities = c(3, 2, 3), nbcluster = 2,
                   sigma_init = c(0, 1, 2), nb_restart = 0, nb_iter_stop = 0, seed = 1)

with_data <- function(i, j, value) {
  x <- arg_data
  x[i, j] <- value
  x
}

# One bad input per row: the arguments that differ from valid_args, the
# message expected, and whether the case only concerns the seeded entry.
bad_case <- function(name, change, message, seeded_only = FALSE) {
  list(name = name, change = change, message = message, seeded_only = seeded_only)
}
not_real <- "^not compatible with REALSXP$"
not_int <- "^not compatible with INTSXP$"
not_single <- "^expecting a single value$"
bad_inputs <- list(
  # conversions
  bad_case("data character matrix", list(data = matrix(as.character(arg_data), 6)), not_real),
  bad_case("data character vector", list(data = as.character(arg_data)), not_real),
  bad_case("data list", list(data = as.list(arg_data)), not_real),
  bad_case("data data frame", list(data = as.data.frame(arg_data)), not_real),
  bad_case("data NULL", list(data = NULL), not_real),
  bad_case("data plain vector", list(data = c(arg_data)), "^not a matrix$"),
  bad_case("data 3-d array", list(data = array(arg_data, c(6, 3, 1))), "^not a matrix$"),
  bad_case("modalities character", list(modalities = c("3", "2", "3")), not_real),
  bad_case("modalities list", list(modalities = list(3, 2, 3)), not_real),
  bad_case("modalities data frame", list(modalities = data.frame(m = c(3, 2, 3))), not_real),
  bad_case("sigma_init character", list(sigma_init = c("0", "1", "2")), not_real),
  bad_case("sigma_init list", list(sigma_init = list(0, 1, 2)), not_real),
  bad_case("sigma_init data frame", list(sigma_init = data.frame(s = 0:2)), not_real),
  bad_case("nbcluster length 0", list(nbcluster = numeric(0)), not_single),
  bad_case("nbcluster NULL", list(nbcluster = NULL), not_single),
  bad_case("nbcluster length 2", list(nbcluster = c(2, 2)), not_single),
  bad_case("nbcluster string", list(nbcluster = "2"), not_int),
  bad_case("nbcluster list of one", list(nbcluster = list(2)), not_int),
  bad_case("nb_restart length 0", list(nb_restart = integer(0)), not_single),
  bad_case("nb_restart length 2", list(nb_restart = c(0, 1)), not_single),
  bad_case("nb_restart string", list(nb_restart = "a"), not_int),
  bad_case("nb_iter_stop length 0", list(nb_iter_stop = numeric(0)), not_single),
  bad_case("nb_iter_stop length 2", list(nb_iter_stop = 1:2), not_single),
  bad_case("nb_iter_stop string", list(nb_iter_stop = "5"), not_int),
  bad_case("seed length 0", list(seed = numeric(0)), not_single, seeded_only = TRUE),
  bad_case("seed length 2", list(seed = c(1, 2)), not_single, seeded_only = TRUE),
  bad_case("seed string", list(seed = "1"), not_int, seeded_only = TRUE),
  # order of the conversions: data, modalities, sigma_init, nbcluster,
  # nb_restart, nb_iter_stop, seed
  bad_case("data before modalities", list(data = c(arg_data), modalities = "a"), "^not a matrix$"),
  bad_case("data before nbcluster", list(data = c(arg_data), nbcluster = c(1, 2)), "^not a matrix$"),
  bad_case("modalities before nbcluster", list(modalities = "a", nbcluster = c(1, 2)), not_real),
  bad_case("sigma_init before nbcluster", list(sigma_init = "a", nbcluster = c(1, 2)), not_real),
  bad_case("sigma_init before nb_restart", list(sigma_init = list(0), nb_restart = "a"), not_real),
  bad_case("nbcluster before nb_restart", list(nbcluster = "a", nb_restart = c(1, 2)), not_int),
  bad_case("nbcluster before nb_restart (2)", list(nbcluster = c(1, 2), nb_restart = "a"), not_single),
  bad_case("nb_restart before nb_iter_stop", list(nb_restart = "a", nb_iter_stop = c(1, 2)), not_int),
  bad_case("nb_restart before nb_iter_stop (2)", list(nb_restart = c(1, 2), nb_iter_stop = "a"), not_single),
  bad_case("nb_iter_stop before seed", list(nb_iter_stop = numeric(0), seed = "a"), not_single,
           seeded_only = TRUE),
  bad_case("nb_iter_stop before seed (2)", list(nb_iter_stop = "a", seed = 1:3), not_int, seeded_only = TRUE),
  # every conversion comes before every check of values
  bad_case("conversion before bad code", list(data = with_data(2, 2, 9), nb_iter_stop = "a"), not_int),
  bad_case("conversion before bad length", list(modalities = c(3, 2), nbcluster = "x"), not_int),
  bad_case("conversion before bad nbcluster", list(nbcluster = 0, nb_restart = c(1, 1)), not_single),
  bad_case("conversion before missing data", list(data = with_data(1, 1, NA), sigma_init = list(0)), not_real),
  bad_case("seed conversion before bad nbcluster", list(nbcluster = 0, seed = c(1, 1)), not_single,
           seeded_only = TRUE),
  # checks of the data matrix
  bad_case("no rows", list(data = matrix(numeric(0), 0, 3)), "^data: the matrix has no rows$"),
  bad_case("no columns", list(data = matrix(numeric(0), 6, 0), modalities = numeric(0), sigma_init = numeric(0)),
           "^data: the matrix has no columns$"),
  bad_case("missing value", list(data = with_data(3, 2, NA)), "^data: column 2 holds a missing value \\(row 3\\)$"),
  bad_case("NaN", list(data = with_data(1, 1, NaN)), "^data: column 1 holds a missing value \\(row 1\\)$"),
  bad_case("integer NA", list(data = `storage.mode<-`(with_data(5, 3, NA), "integer")),
           "^data: column 3 holds a missing value \\(row 5\\)$"),
  bad_case("logical NA", list(data = matrix(c(TRUE, NA, TRUE, TRUE), 2, 2), modalities = c(1, 1),
                              sigma_init = c(0, 1), nbcluster = 1),
           "^data: column 1 holds a missing value \\(row 2\\)$"),
  bad_case("infinite value", list(data = with_data(2, 3, Inf)), "^data: column 3 holds [Ii]nf \\(row 2\\), not a modality code$"),
  bad_case("minus infinity", list(data = with_data(6, 1, -Inf)), "^data: column 1 holds -[Ii]nf \\(row 6\\), not a modality code$"),
  bad_case("value beyond integers", list(data = with_data(4, 2, 1e12)),
           "^data: column 2 holds .* \\(row 4\\), not a modality code$"),
  bad_case("code 0", list(data = with_data(4, 1, 0)),
           "^data: column 1 holds code 0 \\(row 4\\) but modalities\\[1\\] is 3; codes must lie in 1 \\.\\.\\. 3$"),
  bad_case("code above m_j", list(data = with_data(5, 2, 3)),
           "^data: column 2 holds code 3 \\(row 5\\) but modalities\\[2\\] is 2"),
  bad_case("negative code", list(data = with_data(2, 3, -2)), "^data: column 3 holds code -2 \\(row 2\\)"),
  bad_case("code -0.5 truncated to 0", list(data = with_data(3, 1, -0.5)), "^data: column 1 holds code 0 \\(row 3\\)"),
  bad_case("modalities 1.9 truncated to 1", list(data = with_data(1, 2, 1), modalities = c(3, 1.9, 3)),
           "^data: column 2 holds code 2 \\(row 3\\) but modalities\\[2\\] is 1;"),
  # checks of modalities
  bad_case("modalities too short", list(modalities = c(3, 2)), "^modalities: length 2 but data has 3 columns$"),
  bad_case("modalities too long", list(modalities = c(3, 2, 3, 3)), "^modalities: length 4 but data has 3 columns$"),
  bad_case("modalities missing", list(modalities = c(3, NA, 3)), "^modalities\\[2\\] is missing$"),
  bad_case("modalities 0", list(modalities = c(0, 2, 3)),
           "^modalities\\[1\\] is 0; every variable needs at least one modality$"),
  bad_case("modalities negative", list(modalities = c(3, 2, -3)), "^modalities\\[3\\] is -3;"),
  bad_case("modalities below 1", list(modalities = c(3, 0.5, 3)), "^modalities\\[2\\] is 0.5;"),
  bad_case("modalities too large", list(modalities = c(3, 2, 1e7)),
           "^modalities\\[3\\] is 10000000; at most 1000000 modalities per variable are supported$"),
  bad_case("modalities infinite", list(modalities = c(Inf, 2, 3)), "^modalities\\[1\\] is [Ii]nf; at most"),
  # checks of sigma_init
  bad_case("sigma_init too short", list(sigma_init = c(0, 1)), "^sigma_init: length 2 but data has 3 columns$"),
  bad_case("sigma_init too long", list(sigma_init = c(0, 1, 2, 3)), "^sigma_init: length 4 but data has 3 columns$"),
  bad_case("sigma_init missing", list(sigma_init = c(0, 1, NA)), "^sigma_init\\[3\\] is missing$"),
  bad_case("sigma_init negative", list(sigma_init = c(-1, 1, 2)),
           "^sigma_init\\[1\\] is -1; block labels must be 0 or more$"),
  bad_case("sigma_init -2.5", list(sigma_init = c(0, -2.5, 2)), "^sigma_init\\[2\\] is -2.5; block labels must be 0"),
  bad_case("sigma_init too large", list(sigma_init = c(0, 3e9, 2)), "^sigma_init\\[2\\] is .*too large for a block label$"),
  bad_case("sigma_init infinite", list(sigma_init = c(0, 1, Inf)), "^sigma_init\\[3\\] is [Ii]nf, too large"),
  # checks of the numbers
  bad_case("nbcluster NA", list(nbcluster = NA_real_), "^nbcluster is missing$"),
  bad_case("nbcluster NA integer", list(nbcluster = NA_integer_), "^nbcluster is missing$"),
  bad_case("nbcluster NA logical", list(nbcluster = NA), "^nbcluster is missing$"),
  bad_case("nbcluster beyond integers", list(nbcluster = 1e10), "^nbcluster"),
  bad_case("nbcluster 0", list(nbcluster = 0), "^nbcluster is 0; the number of classes must be 1 or more$"),
  bad_case("nbcluster 0.5 truncated to 0", list(nbcluster = 0.5), "^nbcluster is 0; the number of classes"),
  bad_case("nbcluster negative", list(nbcluster = -2L), "^nbcluster is -2; the number of classes"),
  bad_case("nbcluster above n", list(nbcluster = 7), "^nbcluster is 7 but data has only 6 rows$"),
  bad_case("nbcluster 1e9", list(nbcluster = 1e9), "^nbcluster is 1000000000 but data has only 6 rows$"),
  bad_case("nb_restart NA", list(nb_restart = NA), "^nb_restart is missing$"),
  bad_case("nb_iter_stop NA", list(nb_iter_stop = NA_real_), "^nb_iter_stop is missing$"),
  bad_case("seed NA", list(seed = NA_integer_), "^seed is missing$", seeded_only = TRUE),
  bad_case("too many label slots", list(sigma_init = c(0, 1, 2e8)), "^sigma_init: the largest label is 200000000; with nbcluster 2"),
  bad_case("memory estimate above the limit",
           list(data = as.matrix(expand.grid(1:100, 1:100, 1:10)), modalities = c(100, 100, 10), nbcluster = 1e4,
                sigma_init = c(0, 1, 2)),
           "^problem too large: the search would need about [0-9.]+ GiB of memory \\(100000 distinct rows, 3 variables, nbcluster 10000, 3 block labels\\), more than the limit of .*Zelkora.memory_limit"),
  bad_case("nbcluster beyond the integer range", list(nbcluster = 1e10), "^nbcluster is outside the integer range$")
)

# Runs every case in a child R process, so that a case that brings R down is
# reported by name instead of ending the test run. Returns, per case and
# entry point, the class and message of the condition raised (or "none").
run_bad_inputs <- function(cases, valid) {
  progress <- tempfile()
  on.exit(unlink(progress))
  out <- tryCatch(
    callr::r(function(cases, valid, progress) {
      library(Zelkora)
      outcome <- function(expr) {
        tryCatch({
          force(expr)
          list(class = "none", message = "")
        }, error = function(e) list(class = class(e), message = conditionMessage(e)),
        warning = function(w) list(class = class(w), message = conditionMessage(w)))
      }
      lapply(cases, function(case) {
        a <- valid
        a[names(case$change)] <- case$change
        cat(case$name, "\n", file = progress, append = TRUE)
        seeded <- outcome(.Call("RUVivudazodiz_seeded", a$data, a$modalities, a$nbcluster, a$sigma_init,
                                a$nb_restart, a$nb_iter_stop, a$seed, PACKAGE = "Zelkora"))
        plain <- if (case$seeded_only) NULL else
          outcome(.Call("RUVivudazodiz", a$data, a$modalities, a$nbcluster, a$sigma_init,
                        a$nb_restart, a$nb_iter_stop, PACKAGE = "Zelkora"))
        list(seeded = seeded, plain = plain)
      })
    }, args = list(cases = cases, valid = valid, progress = progress)),
    error = function(e) {
      done <- if (file.exists(progress)) readLines(progress) else character(0)
      stop("the child R process failed during case '", trimws(utils::tail(done, 1)), "': ",
           conditionMessage(e), call. = FALSE)
    })
  out
}

test_that("every bad input ends in an R error with its message, from both entry points", {
  outcomes <- run_bad_inputs(bad_inputs, valid_args)
  expect_length(outcomes, length(bad_inputs))
  for (i in seq_along(bad_inputs)) {
    case <- bad_inputs[[i]]
    for (entry in c("seeded", "plain")) {
      got <- outcomes[[i]][[entry]]
      if (is.null(got)) next
      label <- paste0(case$name, " (", entry, ")")
      expect_true("error" %in% got$class, info = paste(label, "raised:", paste(got$class, collapse = "/")))
      expect_match(got$message, case$message, info = label)
    }
  }
})

test_that("the valid base arguments are accepted by both entry points", {
  a <- valid_args
  r <- .Call("RUVivudazodiz_seeded", a$data, a$modalities, a$nbcluster, a$sigma_init, a$nb_restart,
             a$nb_iter_stop, a$seed, PACKAGE = "Zelkora")
  expect_type(r, "list")
  r <- .Call("RUVivudazodiz", a$data, a$modalities, a$nbcluster, a$sigma_init, a$nb_restart, a$nb_iter_stop,
             PACKAGE = "Zelkora")
  expect_type(r, "list")
})

seeded_call <- function(a) {
  .Call("RUVivudazodiz_seeded", a$data, a$modalities, a$nbcluster, a$sigma_init, a$nb_restart,
        a$nb_iter_stop, a$seed, PACKAGE = "Zelkora")
}

test_that("equivalent encodings of the arguments give the very same result", {
  base <- modifyList(valid_args, list(sigma_init = c(0, 2, 2), nb_restart = 1, nb_iter_stop = 3, seed = 11))
  reference <- seeded_call(base)
  equivalents <- list(
    "integer data" = list(data = `storage.mode<-`(arg_data, "integer")),
    "data with fractions (2.9 -> 2)" = list(data = arg_data + 0.9),
    "raw data" = list(data = matrix(as.raw(arg_data), 6)),
    "complex data" = list(data = arg_data + 0i),
    "integer modalities" = list(modalities = c(3L, 2L, 3L)),
    "modalities with fractions" = list(modalities = c(3.99, 2.5, 3.01)),
    "integer sigma_init" = list(sigma_init = c(0L, 2L, 2L)),
    "sigma_init with fractions" = list(sigma_init = c(0.7, 2.9, 2.2)),
    "sigma_init -0.5 truncated to 0" = list(sigma_init = c(-0.5, 2, 2)),
    "integer numbers" = list(nb_restart = 1L, nb_iter_stop = 3L, seed = 11L),
    "numbers with fractions" = list(nb_restart = 1.7, nb_iter_stop = 3.2, seed = 11.9),
    "logical nb_restart" = list(nb_restart = TRUE)
  )
  for (name in names(equivalents)) {
    r <- seeded_call(modifyList(base, equivalents[[name]]))
    expect_identical(r, reference, label = name)
  }
})

test_that("nbcluster is returned as the object passed, and truncated to count the classes", {
  for (k in list(3L, 3, structure(3, names = "K"), 3.9)) {
    r <- seeded_call(modifyList(valid_args, list(nbcluster = k)))
    expect_identical(r$nbcluster, k)
    expect_identical(dim(r$sigma), c(3L, 3L))
    expect_identical(ncol(r$probapost), 3L)
    expect_length(r$parameters$proportions, 3)
  }
  r_int <- seeded_call(modifyList(valid_args, list(nbcluster = 3L)))
  r_dbl <- seeded_call(modifyList(valid_args, list(nbcluster = 2.9)))
  expect_type(r_int$nbcluster, "integer")
  expect_identical(dim(r_dbl$sigma), c(2L, 3L))
  r_two <- seeded_call(valid_args)
  r_dbl$nbcluster <- r_two$nbcluster
  expect_identical(r_dbl, r_two)
})

test_that("boundary problems that pass the checks are solved", {
  boundary <- list(
    "one individual, one class" = list(data = arg_data[1, , drop = FALSE], nbcluster = 1),
    "as many classes as individuals" = list(nbcluster = 6, nb_iter_stop = 2),
    "one variable" = list(data = arg_data[, 1, drop = FALSE], modalities = 3, sigma_init = 0, nb_iter_stop = 2),
    "more modalities than codes used" = list(modalities = c(6, 2, 4), nb_iter_stop = 2),
    "labels beyond the number of variables" = list(sigma_init = c(7, 0, 7), nb_iter_stop = 2),
    "negative counts" = list(nb_restart = -3, nb_iter_stop = -3, seed = -1)
  )
  for (name in names(boundary)) {
    a <- modifyList(valid_args, boundary[[name]])
    r <- seeded_call(a)
    K <- as.integer(a$nbcluster)
    expect_identical(dim(r$sigma), c(K, ncol(a$data)), label = name)
    expect_length(r$partition, nrow(a$data))
    expect_true(is.finite(r$likelihood), label = name)
    expect_equal(sum(r$parameters$proportions), 1, tolerance = 1e-12, label = name)
    for (k in seq_len(K)) {
      for (b in seq_along(r$parameters$alpha[[k]])) {
        vars <- which(r$sigma[k, ] == b - 1)
        expect_identical(lengths(r$parameters$alpha[[k]][[b]]), as.integer(a$modalities[vars]), label = name)
      }
    }
  }
  big <- seeded_call(modifyList(valid_args, list(modalities = c(6, 2, 4), sigma_init = c(0, 0, 0))))
  expect_identical(lengths(big$parameters$alpha[[1]][[1]]), c(6L, 2L, 4L))
  expect_identical(big$parameters$alpha[[1]][[1]][[1]][4:6], c(0, 0, 0))
})

test_that("an allocation failure becomes an R error and R goes on", {
  skip_on_os("windows")
  skip_if(Sys.which("bash") == "", "no bash to set the address space limit")
  rscript <- file.path(R.home("bin"), "Rscript")
  code <- paste(
    "library(Zelkora)",
    "options(Zelkora.memory_limit = 1e15)  # past the estimate, to the allocation itself",
    "x <- cbind(rep(1:200, each = 200), rep(1:200, 200))",
    "m <- tryCatch(.Call('RUVivudazodiz_seeded', x, c(200, 200), 20000, c(0, 1), 0, 0, 1,",
    "              PACKAGE = 'Zelkora'), error = function(e) conditionMessage(e))",
    "cat('message:', if (is.character(m)) m else 'no error', '\\n')",
    "cat('still alive\\n')",
    sep = "\n")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(code, script)
  # 1.5 GB of address space: R starts, but not the 6.4 GB of joint
  # probabilities that 40000 distinct rows x 20000 classes ask for.
  command <- paste("ulimit -v 1500000 && exec", shQuote(rscript), "--vanilla", shQuote(script))
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  out <- suppressWarnings(system2("bash", c("-c", shQuote(command)), stdout = TRUE, stderr = TRUE,
                                  env = paste0("R_LIBS=", shQuote(libs)), timeout = 60))
  status <- attr(out, "status")
  expect_identical(if (is.null(status)) 0L else status, 0L)
  expect_true(any(grepl("^message: not enough memory", out)), label = paste(out, collapse = "\n"))
  expect_true("still alive" %in% out)
})
