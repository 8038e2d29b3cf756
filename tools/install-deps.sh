#!/usr/bin/env bash
# Installs what building and testing the package needs, and nothing that is
# already there. R packages come from Debian (r-cran-*) when Debian has them,
# otherwise from CRAN. Usage: tools/install-deps.sh [core|test|docs|check|manual|bench]
#   core   : what the package imports and links to (Rcpp, RcppEigen, generics,
#            RcppParallel (TBB), progressr), testthat, GoogleTest and CMake
#            (make install, make demo)
#   test   : core + the suggested packages the R tests use (future,
#            callr, processx, withr), so that no test is skipped
#   docs   : core + roxygen2 (make docs; no TeX)
#   check  : test + docs + knitr, rmarkdown, pandoc, qpdf (make check, which
#            does not build the PDF manual)
#   manual : check + the TeX packages that the PDF manual needs (ZK_MANUAL=1 make check)
#   bench  : core + poLCA, Rmixmod (peers, from CRAN), mlbench and FactoMineR
#            (outside data sets of the benchmarks); never package deps
set -euo pipefail
level="${1:-core}"

r_pkgs=(Rcpp RcppEigen RcppParallel generics progressr testthat)
test_pkgs=(future callr processx withr)
deb_pkgs=()
cran_only=()
case "$level" in
  core) ;;
  test) r_pkgs+=("${test_pkgs[@]}") ;;
  docs) r_pkgs+=(roxygen2) ;;
  check|manual) r_pkgs+=("${test_pkgs[@]}" roxygen2 knitr rmarkdown) ;;
  bench) r_pkgs+=(future mlbench FactoMineR); cran_only+=(poLCA Rmixmod) ;;
  *) echo "unknown level: $level" >&2; exit 2 ;;
esac

missing_r() {
  Rscript --vanilla -e 'a <- commandArgs(TRUE); m <- a[!nzchar(vapply(a, function(p) system.file(package = p), ""))]; cat(m, sep = "\n")' "$@" 2>/dev/null
}

need_apt=()
dpkg -s libgtest-dev >/dev/null 2>&1 || need_apt+=(libgtest-dev)
command -v cmake >/dev/null 2>&1 || need_apt+=(cmake)
if [ "$level" = check ] || [ "$level" = manual ]; then
  command -v pandoc >/dev/null 2>&1 || need_apt+=(pandoc)
  command -v qpdf >/dev/null 2>&1 || need_apt+=(qpdf)
  # R CMD check reads the configure script with checkbashisms.
  command -v checkbashisms >/dev/null 2>&1 || need_apt+=(devscripts)
fi
if [ "$level" = manual ]; then
  # The PDF manual: LaTeX with the fonts R's Rd.sty asks for (inconsolata
  # comes with texlive-fonts-extra).
  command -v pdflatex >/dev/null 2>&1 || need_apt+=(texlive-latex-base texlive-latex-recommended texlive-fonts-recommended texlive-fonts-extra)
fi
mapfile -t miss < <(missing_r "${r_pkgs[@]}")
for p in "${miss[@]}"; do
  [ -n "$p" ] && need_apt+=("r-cran-$(echo "$p" | tr 'A-Z' 'a-z')")
done

if [ "${#need_apt[@]}" -gt 0 ]; then
  echo "install-deps: installing from Debian: ${need_apt[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  # Install one at a time so that a name Debian lacks does not stop the rest.
  for p in "${need_apt[@]}"; do
    $SUDO apt-get install -y -qq --no-install-recommends "$p" >/dev/null 2>&1 \
      || echo "install-deps: Debian has no $p, will try CRAN"
  done
fi

# Whatever is still missing (Debian lacked it, or it is CRAN-only) from CRAN.
mapfile -t still < <(missing_r "${r_pkgs[@]}" "${cran_only[@]}")
if [ "${#still[@]}" -gt 0 ] && [ -n "${still[0]}" ]; then
  echo "install-deps: installing from CRAN: ${still[*]}"
  cores=$(nproc 2>/dev/null || echo 2)
  MAKEFLAGS="-j$cores" Rscript --vanilla -e 'install.packages(commandArgs(TRUE)[-1], repos = "https://cloud.r-project.org", Ncpus = as.integer(commandArgs(TRUE)[1]), quiet = TRUE)' "$cores" "${still[@]}"
  mapfile -t left < <(missing_r "${r_pkgs[@]}" "${cran_only[@]}")
  if [ "${#left[@]}" -gt 0 ] && [ -n "${left[0]}" ]; then
    echo "install-deps: could not install: ${left[*]}" >&2
    exit 1
  fi
fi
