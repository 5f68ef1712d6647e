# make run  : set up what is missing, build, and start BrimoVPN from build/dist
# make test : set up what is missing, build, and run every test
.PHONY: setup build run test test-asan test-tsan test-fuzz tidy clean

JOBS ?= $(shell nproc)
# WERROR=ON makes warnings in the product's own code fail the build.
WERROR ?= OFF
FUZZ_SECONDS ?= 5
# ccache hits across clones in other folders (CI builds a fresh clone).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

setup:
	@bash scripts/setup.sh

build: setup
	@cmake --preset default -DBRIMO_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset default -j $(JOBS)

run: build
	@bash scripts/run.sh

test: build
	@ctest --preset default
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory test-tsan

test-asan: setup
	@cmake --preset asan -DBRIMO_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan

# Only the binaries of the tests labelled "tsan" are built here.
test-tsan: setup
	@cmake --preset tsan -DBRIMO_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@ctest --preset tsan

# The libFuzzer targets, built with clang; each runs FUZZ_SECONDS.
test-fuzz: setup
	@cmake --preset fuzz -DBRIMO_FUZZ_SECONDS=$(FUZZ_SECONDS) >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@ctest --preset fuzz

# clang-tidy (.clang-tidy) over the product's sources matching TIDY (a regex
# of paths), with the default build's compile commands.
TIDY ?= ^$(CURDIR)/(core|desktop|testing|bench)/
tidy: build
	@run-clang-tidy-16 -clang-tidy-binary clang-tidy-16 -p build -quiet -j $(JOBS) '$(TIDY)'

clean:
	rm -rf build build-asan build-tsan build-fuzz
