# The two entry points are `make demo` and `make test`; the rest are steps.
.PHONY: demo test deps build unit asan armhf bench-csc bench-smoke vm

deps:
	./scripts/install-deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default

demo: build
	./scripts/demo.sh

unit: build
	ctest --preset default -LE vm

asan: deps
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan -LE vm

armhf: deps
	cmake --preset armhf
	cmake --build --preset armhf
	ctest --preset armhf -LE vm

test: unit asan armhf bench-smoke vm

# The conversion benchmark: medians of five repetitions and the table of
# ratios. bench-smoke runs every case once, briefly, so the benchmark keeps
# building and running (CI); its figures mean little.
bench-csc: build
	./build/release/bench/csc_bench

bench-smoke: build
	./build/release/bench/csc_bench --benchmark_repetitions=1 --benchmark_min_time=0.01
	./build/release/bench/frame_bench --benchmark_min_time=0.01

# The same binaries against the kernel's own vivid and vfb in QEMU guests,
# x86_64 and 32-bit ARM; kernels and busybox are cached outside the tree.
vm: build
	cmake --preset armhf
	cmake --build --preset armhf
	ctest --preset default -L vm
	ctest --preset armhf -L vm
