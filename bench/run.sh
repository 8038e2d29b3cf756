#!/usr/bin/env bash
# Runs every benchmark of bench/ and writes bench/RESULTS.md and the plots
# bench/*.png. Called by `make bench` with R_LIBS pointing at the installed
# package (and the peers installed). Build artefacts and raw figures go to
# build/bench/. Set ZK_QUICK=1 for a fast smoke run of the scripts (figures
# then mean nothing; RESULTS.md is written to build/bench/ instead).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
export ZK_ROOT="$root"
out="$root/build/bench"
mkdir -p "$out"
rm -rf "$out/sections"
mkdir -p "$out/sections"
start=$(date +%s)
# The code measured is the code at the start of the run.
ZK_COMMIT="$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
changed="$(git -C "$root" status --porcelain -- src R DESCRIPTION 2>/dev/null | wc -l)"
[ "$changed" -gt 0 ] && ZK_COMMIT="$ZK_COMMIT with $changed uncommitted file(s) in src/, R/ or DESCRIPTION"
export ZK_COMMIT

step() { echo "bench: $* ($(( $(date +%s) - start )) s)"; }

eigen_inc="$(Rscript --vanilla -e 'cat(system.file("include", package = "RcppEigen"))')"
[ -n "$eigen_inc" ] || { echo "bench: RcppEigen is not installed" >&2; exit 1; }
tbb_inc="$(Rscript --vanilla -e 'cat(system.file("include", package = "RcppParallel"))')"
[ -n "$tbb_inc" ] || { echo "bench: RcppParallel is not installed" >&2; exit 1; }
cxx="${CXX:-g++}"
flags=(-O2 -g -std=c++14 -DEIGEN_NO_DEBUG -I"$root/src" -isystem "$eigen_inc" -isystem "$tbb_inc")
# Every unit of the core: all of src/ but the R boundary.
core=($(ls src/*.cpp | grep -v '/RUVivudazodiz.cpp$'))

step "building the C++ benchmark programs"
"$cxx" "${flags[@]}" bench/compress_bench.cpp src/datafile.cpp -o "$out/compress_bench"
"$cxx" "${flags[@]}" bench/search_driver.cpp "${core[@]}" -o "$out/search_driver" -ltbb
"$cxx" "${flags[@]}" -O2 bench/fused_em.cpp src/datafile.cpp src/model.cpp src/param_block.cpp src/correspondence.cpp src/block_kinds.cpp src/membership.cpp src/parameters.cpp -o "$out/fused_em" -ltbb

R() { Rscript --vanilla "$@"; }

step "1/16 compression"
R bench/compress.R
step "2/16 search timing and profile"
R bench/search.R
step "3/16 latent class model against the peers"
R bench/peers.R
step "4/16 whole analysis"
R bench/analysis.R
step "5/16 scaling"
R bench/scaling.R
step "6/16 defaults"
R bench/defaults.R
step "7/16 threads, memory, fused loop, timing targets"
R bench/threads.R
step "8/16 reliability of the search"
R bench/reliability.R
step "9/16 memory estimate"
R bench/memory.R
step "10/16 wide and large data"
R bench/wide.R
step "11/16 missing answers"
R bench/missing.R
step "12/16 standard errors"
R bench/se.R
step "13/16 progress and the time left"
R bench/progress.R
step "14/16 covariates of class membership"
R bench/covariates.R
step "15/16 the climb on local scores"
R bench/local_moves.R
step "16/16 timing targets of the default analysis"
R bench/targets.R
step "writing RESULTS.md"
R bench/report.R "$(( $(date +%s) - start ))"
step "done"
