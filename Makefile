# Developer entry points. The two a new machine needs are `make demo` and
# `make test`; each installs whatever is missing first.
SHELL := /bin/bash
LIB   := $(CURDIR)/build/lib
RENV  := R_LIBS="$(LIB):$${R_LIBS:-}"
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)
PKG_VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)

.PHONY: deps install test test-quick test-cpp test-r demo check docs figures bench fuzz fuzz-short sanitize tsan valgrind fingerprints format format-check clean

deps:
	@tools/install-deps.sh core

# R's build recompiles a unit only when its .cpp changed: objects left from
# before a header changed (a rebase, a checkout) are removed first, since
# they would link into a library that crashes.
install: deps
	@mkdir -p $(LIB)
	@so=$(LIB)/Zelkora/libs/Zelkora.so; \
	  if [ -f "$$so" ] && [ -n "$$(find src -maxdepth 1 -name '*.h' -newer "$$so")" ]; then rm -f src/*.o src/*.so; fi
	@R CMD INSTALL --no-multiarch --library=$(LIB) . > build/install.log 2>&1 \
	  || { cat build/install.log; exit 1; }
	@echo "Zelkora $(PKG_VERSION) installed into build/lib"

# The unit tests, the R tests, then the short fuzz run, the sanitizer builds
# of the unit tests (address and undefined behaviour, then threads) and a
# small fit under valgrind (a few minutes in all).
test: test-cpp test-r fuzz-short sanitize tsan valgrind

test-cpp: deps
	@cmake -S tests/cpp -B build/cpp -DCMAKE_BUILD_TYPE=Release > /dev/null
	@cmake --build build/cpp -j $(JOBS) > build/cpp-build.log 2>&1 || { cat build/cpp-build.log; exit 1; }
	@cd build/cpp && ctest --output-on-failure -j $(JOBS)

# The suggested packages the tests use are installed first, so that no
# test is skipped for want of them.
test-r: install
	@tools/install-deps.sh test
	@$(RENV) Rscript --vanilla tools/run-r-tests.R

demo: install
	@$(RENV) Rscript --vanilla tools/demo.R

docs: install
	@tools/install-deps.sh docs
	@$(RENV) Rscript --vanilla -e 'roxygen2::roxygenise(load_code = roxygen2::load_installed)'

# R CMD check --as-cran without the PDF manual, which needs a TeX
# installation larger than everything else together; the Rd files are
# still parsed and checked, and the examples, tests and vignette run.
# ZK_MANUAL=1 installs TeX and builds the manual too. Fails on any ERROR or
# WARNING.
CHECK_MANUAL := $(if $(filter 1,$(ZK_MANUAL)),,--no-manual)
check:
	@tools/install-deps.sh $(if $(filter 1,$(ZK_MANUAL)),manual,check)
	@rm -rf build/check && mkdir -p build/check
	@set -o pipefail; cd build/check && R CMD build $(CURDIR) && \
	  _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_CRAN_INCOMING_=false \
	  R CMD check --as-cran $(CHECK_MANUAL) Zelkora_$(PKG_VERSION).tar.gz 2>&1 | tee check.log && \
	  ! grep -qE '^Status: .*(ERROR|WARNING)' check.log

# The figures of man/figures/: the README's, drawn from the fit its own
# example makes (its R code read from README.md), and the plots at 7, 60
# and 180 variables.
figures: install
	@$(RENV) Rscript --vanilla tools/figures.R

bench: install
	@tools/install-deps.sh bench
	@$(RENV) bash bench/run.sh

fuzz: install
	@$(RENV) Rscript --vanilla tools/fuzz.R --cases $${FUZZ_CASES:-3000}

fuzz-short: install
	@$(RENV) Rscript --vanilla tools/fuzz.R --cases $${FUZZ_CASES:-300}

sanitize: deps
	@bash tools/sanitize.sh

tsan: deps
	@bash tools/tsan.sh

# The quick part of `make test`: unit tests and R tests only.
test-quick: test-cpp test-r

# Seeded results against those recorded before a change that claims the
# same results (FP_REF to pick the file, ZK_FP_ARGS to add zelkora() arguments).
# a66dfe0 (the default FP_REF) holds the current defaults and outputs (the
# adaptive search ending with the climb on local scores and, on small data,
# the moves judged by the fit they lead to: its 52 seeded entry cases are
# those of 903a116); dda9e89 the same without those moves (compare with
# ZK_FP_ARGS='control = Zelkora::zelkora_control(polished_moves = 0)'), up to
# four searched runs per K; e89bff7 the
# same with two searched runs per K (compare with ZK_FP_ARGS='nb_restart = 1');
# 903a116 those of the search before,
# with the same results as a2ca205, whose outputs of coef() gave the blocks their
# labels instead of their numbers 1 ... B and whose probability matrices
# had no class of their own (71 of 71 identical without those two); the older
# references hold those of their day: a2ca205 (the outputs before), 990e394 (the adaptive search with up to six
# searched runs per number of classes, each chain from the best of 5 fresh
# starts, the moves of several variables and the merges and splits of
# classes after every climb) with the outputs of predict(), simulate(),
# response_probabilities() and fits with missing answers; d1e1fe9 the same
# without the moves of several variables (its seeded entry cases are
# identical); ed6d5b9 the same without the merges and splits (its
# seeded entry cases, and every case whose runs have fewer than three
# classes, are identical); 964218c the
# same with one start per chain (its seeded entry cases are identical);
# 4762f95 the same at most three searched runs (compare with
# ZK_FP_ARGS='nb_restart = 2'); 8a7388c those seeded fits without the
# outputs; 60e3550 the former ones (compare with
# ZK_FP_ARGS='search = "restarts", nb_restart = 3, nb_iter_stop = 100').
FP_REF ?= bench/fingerprints/68eb4c1.rds
fingerprints: install
	@$(RENV) Rscript --vanilla tools/fingerprint.R compare $(FP_REF)

valgrind: install
	@$(RENV) bash tools/valgrind.sh

# The layout of the C++ sources (.clang-format). Not part of make test: a
# fresh machine may have no clang-format, and these targets then say so.
FORMAT_FILES = $(wildcard src/*.cpp src/*.h tests/cpp/*.cpp tests/cpp/*.h)
CLANG_FORMAT ?= clang-format
format:
	@if ! command -v $(CLANG_FORMAT) > /dev/null; then echo "format: $(CLANG_FORMAT) not found; nothing formatted"; exit 0; fi; \
	  $(CLANG_FORMAT) -i $(FORMAT_FILES)

format-check:
	@if ! command -v $(CLANG_FORMAT) > /dev/null; then echo "format-check: $(CLANG_FORMAT) not found; skipped"; exit 0; fi; \
	  bad=0; for f in $(FORMAT_FILES); do \
	    if ! $(CLANG_FORMAT) $$f | cmp -s - $$f; then echo "not formatted: $$f"; bad=1; fi; \
	  done; \
	  if [ $$bad = 1 ]; then echo "format-check: run make format"; exit 1; fi; echo "format-check: all formatted"

clean:
	rm -rf build src/*.o src/*.so
