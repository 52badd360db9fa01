# make run   — install what is missing, build, start the program
# make test  — install what is missing, build, run every test suite
# make bench — build and run the benchmarks
.PHONY: all deps configure build run test bench clean

JOBS ?= $(shell nproc)
# The pinned Node.js that scripts/install-deps.sh fetches builds the page and runs its tests.
export PATH := $(CURDIR)/third_party/node/bin:$(PATH)

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@if [ ! -f build/build.ninja ]; then cmake --preset default; fi

build: configure
	@cmake --build build -j $(JOBS)

run: build
	@bash scripts/run.sh

test: build
	@bash scripts/test.sh

bench: build
	@bash scripts/bench.sh

clean:
	rm -rf build
