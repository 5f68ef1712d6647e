# make run  : set up what is missing, build, and start BrimoVPN from build/dist
# make test : set up what is missing, build, and run every test
.PHONY: setup build build-ci run test build-asan test-asan build-tsan test-tsan build-fuzz test-fuzz format threads tidy tidy-changed clean

JOBS ?= $(shell nproc)
# Warnings in the product's own code fail the default build (WERROR=OFF to look
# past them). The sanitizer builds only show theirs: GCC's flow warnings under
# -fsanitize are known to report paths that do not exist.
WERROR ?= ON
FUZZ_SECONDS ?= 5
# ccache hits across clones in other folders (CI builds a fresh clone).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
# -Werror changes no object: a build with it reuses one without.
export CCACHE_IGNOREOPTIONS := -Werror

setup:
	@bash scripts/setup.sh

build: setup
	@cmake --preset default -DBRIMO_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset default -j $(JOBS)

# What `make test` builds in the default preset: everything but the gtest
# programs of the unit tests, which it builds and runs under ASan+UBSan.
build-ci: setup
	@cmake --preset default -DBRIMO_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset ci -j $(JOBS)

run: build
	@bash scripts/run.sh

# Each stage's wall time is printed at the end (scripts/stages.sh). The unit
# tests run once, under ASan+UBSan (`ctest --preset default` runs them too).
# PRUNE=1 (CI) removes each build tree once its tests have passed, so that the
# disk holds one tree at a time; no later stage reads an earlier tree.
PRUNE ?= 0
pruned = $(if $(filter 1,$(PRUNE)), && rm -rf $(1))
test: setup
	@bash scripts/stages.sh \
	  build '$(MAKE) --no-print-directory build-ci' \
	  format '$(MAKE) --no-print-directory format' \
	  threads '$(THREADS)' \
	  tidy '$(TIDY_CHANGED)' \
	  tests 'ctest --preset ci$(call pruned,build)' \
	  'asan build' '$(MAKE) --no-print-directory build-asan' \
	  'asan tests' 'ctest --preset asan$(call pruned,build-asan)' \
	  'tsan build' '$(MAKE) --no-print-directory build-tsan' \
	  'tsan tests' 'ctest --preset tsan$(call pruned,build-tsan)' \
	  'fuzz build' '$(MAKE) --no-print-directory build-fuzz' \
	  'fuzz tests' 'ctest --preset fuzz'

# Only what the tests labelled "unit" run is built here (`cmake --build
# build-asan --target desktop` adds the client).
build-asan: setup
	@cmake --preset asan -DBRIMO_WERROR=OFF >/dev/null
	@cmake --build --preset asan -j $(JOBS)

test-asan: build-asan
	@ctest --preset asan

# Only the binaries of the tests labelled "tsan" are built here.
build-tsan: setup
	@cmake --preset tsan -DBRIMO_WERROR=OFF >/dev/null
	@cmake --build --preset tsan -j $(JOBS)

test-tsan: build-tsan
	@ctest --preset tsan

# The libFuzzer targets, built with clang; each runs FUZZ_SECONDS.
build-fuzz: setup
	@cmake --preset fuzz -DBRIMO_FUZZ_SECONDS=$(FUZZ_SECONDS) -DBRIMO_WERROR=OFF >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)

test-fuzz: build-fuzz
	@ctest --preset fuzz

# Layout check (.clang-format); scripts/format.sh --fix lays the files out.
format: setup
	@bash scripts/format.sh

# The core's thread rules (scripts/threads.py): no thread detached outside
# its owner, and the lock annotations checked by clang's -Wthread-safety.
THREADS = /usr/bin/python3 scripts/threads.py --jobs $(JOBS)
threads: build
	@$(THREADS)

# clang-tidy (.clang-tidy), any finding fails: `tidy` over every unit of ours
# matching TIDY (a regex of paths), `tidy-changed` over what changed since the
# commit in .ci/tidy-base (the main the current work started from).
TIDY ?= .
tidy: build
	@/usr/bin/python3 scripts/tidy.py --jobs $(JOBS) --regex '$(TIDY)'

TIDY_CHANGED = /usr/bin/python3 scripts/tidy.py --jobs $(JOBS) --base $$(cat .ci/tidy-base)
tidy-changed: build
	@$(TIDY_CHANGED)

clean:
	rm -rf build build-asan build-tsan build-fuzz
