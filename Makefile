# The two entry points are `make demo` and `make test`; the rest are steps.
.PHONY: demo test deps build unit asan armhf arm64 bench-csc bench-arm bench-smoke vm tsan fuzz valgrind soak reliability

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

arm64: deps
	cmake --preset arm64
	cmake --build --preset arm64
	ctest --preset arm64 -LE vm

# ThreadSanitizer on the watcher thread and quitflag: they exist only in the
# simulator-backed tool that the process tests start (in-process tests run
# on one thread).
TSAN_TESTS ?= ^(Process|Signals|RecordingFaults|RunProcess)\.
tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan -R '$(TSAN_TESTS)'

# Every libFuzzer target for FUZZ_SECONDS, side by side.
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz
	./scripts/fuzz.sh $(FUZZ_SECONDS)

# Whole simulated runs under valgrind memcheck: display and record, two
# passes each.
valgrind: build
	./scripts/valgrind.sh camera-fb-virtual -t 1 -loop 1
	./scripts/valgrind.sh camera-fb-virtual -t 1 -loop 1 -of build/valgrind-run.yuv
	./scripts/valgrind.sh small-camera-card-virtual -t 1 -loop 1

# 100,000 simulated frames per mode; resources after the first pass and at
# the end must be the same.
soak: build
	./build/release/tests/soak/lumograb_soak

reliability: tsan fuzz valgrind soak

test: unit asan armhf arm64 bench-smoke vm reliability

# The conversion benchmark: medians of five repetitions and the table of
# ratios. bench-smoke runs every case once, briefly, so the benchmark keeps
# building and running (CI); its figures mean little.
bench-csc: build
	./build/release/bench/csc_bench

bench-smoke: build
	./build/release/bench/csc_bench --benchmark_repetitions=1 --benchmark_min_time=0.01
	./build/release/bench/frame_bench --benchmark_min_time=0.01
	./bench/arm_insns.sh --sizes 640x480

# Dynamic instructions per pixel on armhf and arm64, counted exactly under
# qemu-user, beside libyuv's NEON path (built from Debian's source package,
# cached in ~/.cache/lumograb-bench).
bench-arm: deps
	./bench/arm_insns.sh

# The same binaries against the kernel's own vivid and vfb in QEMU guests,
# x86_64 and 32-bit ARM; kernels and busybox are cached outside the tree.
vm: build
	cmake --preset armhf
	cmake --build --preset armhf
	ctest --preset default -L vm
	ctest --preset armhf -L vm
