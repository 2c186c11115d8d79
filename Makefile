.PHONY: deps deps-program build build-program test e2e fuzz run clean asan asan-build
SHELL := /bin/bash

deps:
	@bash scripts/bootstrap.sh

deps-program:
	@ZELVOR_BUILD_SCOPE=program bash scripts/bootstrap.sh

build: deps
	@bash scripts/build.sh

build-program: deps-program
	@bash scripts/build.sh program

test: build
	@bash scripts/test.sh

# The end-to-end scenarios alone (make test runs them too).
e2e: build-program
	@bash scripts/test-e2e.sh

# Every libFuzzer target, each for FUZZ_SECONDS (make test runs each briefly).
FUZZ_SECONDS ?= 600
fuzz: build
	@bash fuzz/run.sh $(FUZZ_SECONDS)

# The program built with AddressSanitizer (build/host-asan), then the GUI
# suite against it; any report of the sanitizer fails it.
asan: asan-build
	@bash scripts/test-gui-asan.sh

asan-build: deps-program
	@ZELVOR_SANITIZE=address bash scripts/build.sh program

run: build-program
	@bash scripts/run.sh

clean:
	rm -rf build frontend/dist
