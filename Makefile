.PHONY: deps deps-program build build-program test e2e fuzz run clean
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

run: build-program
	@bash scripts/run.sh

clean:
	rm -rf build frontend/dist
