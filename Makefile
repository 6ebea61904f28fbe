# The two entry points are `make demo` and `make test`; the rest are steps.
.PHONY: demo test deps build unit asan armhf

deps:
	./scripts/install-deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default

demo: build
	./scripts/demo.sh

unit: build
	ctest --preset default

asan: deps
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan

armhf: deps
	cmake --preset armhf
	cmake --build --preset armhf
	ctest --preset armhf

test: unit asan armhf
