.PHONY: deps deps-program build build-program test run clean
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

run: build-program
	@bash scripts/run.sh

clean:
	rm -rf build frontend/dist
