# The two entry points are `make demo` and `make test`; the rest are steps.
.PHONY: demo test deps build unit asan armhf bench-csc bench-smoke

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

test: unit asan armhf bench-smoke

# The conversion benchmark: medians of five repetitions and the table of
# ratios. bench-smoke runs every case once, briefly, so the benchmark keeps
# building and running (CI); its figures mean little.
bench-csc: build
	./build/release/bench/csc_bench

bench-smoke: build
	./build/release/bench/csc_bench --benchmark_repetitions=1 --benchmark_min_time=0.01
	./build/release/bench/frame_bench --benchmark_min_time=0.01
