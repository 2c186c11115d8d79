.PHONY: deps build test run clean
SHELL := /bin/bash

deps:
	@bash scripts/bootstrap.sh

build: deps
	@bash scripts/build.sh

test: build
	@bash scripts/test.sh

run: build
	@bash scripts/run.sh

clean:
	rm -rf build frontend/dist
