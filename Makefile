# The two entry points are `make demo` and `make test`; the rest are steps.
.PHONY: demo test deps build unit asan armhf arm64 bench-csc bench-arm bench-smoke vm tsan fuzz valgrind soak reliability package prefetch early vm-builds beside-vm

deps:
	./scripts/install-deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default

demo: build
	./scripts/demo.sh

unit: build
	ctest --preset default -LE vm

# The exhaustive sweeps of every YUV sample through each conversion kernel
# reach memory as any long row does, which the tests at every short length
# and misalignment already take under the sanitizers; they stay in the
# release and ARM runs, and were half the sanitizer run's time.
ASAN_EXCLUDE ?= Exhaustive\.
asan: deps
	cmake --preset asan
	cmake --build --preset asan --target unit_tests
	ctest --preset asan -LE vm -E '$(ASAN_EXCLUDE)'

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
# The tsan preset builds only the files these tests are in
# (LUMOGRAB_UNIT_TEST_FILES): a test added here needs its file there.
TSAN_TESTS ?= ^(Process|Signals|RecordingFaults|RunProcess)\.
tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan --target unit_tests
	ctest --preset tsan -R '$(TSAN_TESTS)'

# Every libFuzzer target for FUZZ_SECONDS, side by side.
FUZZ_SECONDS ?= 30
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
	./scripts/valgrind.sh small-formats-camera-virtual -fmt NM12 -t 1 -loop 1 -of build/valgrind-run.yuv
	./scripts/valgrind.sh small-formats-camera-virtual -fmt YM12 -t 1 -loop 1 -of build/valgrind-run.yuv
	./scripts/valgrind.sh small-formats-camera-virtual -fmt MJPG -t 1 -loop 1 -of build/valgrind-run.yuv

# 100,000 simulated frames per mode; resources after the first pass and at
# the end must be the same.
soak: build
	./build/release/tests/soak/lumograb_soak

reliability: tsan fuzz valgrind soak

# A Debian package per build preset's architecture (amd64, armhf, arm64) in
# build/<preset>/packages/, then their proof: the amd64 one installed into a
# clean Debian 12 root (made once with debootstrap, cached in
# ~/.cache/lumograb-pkg), the ARM ones unpacked and run under qemu-user.
PACKAGE_PRESETS = default:release armhf:armhf arm64:arm64
package: deps
	set -e; for p in $(PACKAGE_PRESETS); do \
		cmake --preset $${p%%:*}; \
		cmake --build --preset $${p%%:*} --target lumograb man_page; \
		rm -rf build/$${p#*:}/packages; \
		(cd build/$${p#*:} && cpack -B packages); \
	done
	./build/release/src/lumograb -help >build/release/packages/help.txt || [ $$? -eq 255 ]
	./scripts/package-check.sh build/release/packages/lumograb_*_amd64.deb \
		build/armhf/packages/lumograb_*_armhf.deb build/arm64/packages/lumograb_*_arm64.deb \
		build/release/packages/help.txt

# What the later stages download and build once, into caches outside the
# tree (the QEMU guests' kernels and modules, the package check's clean
# Debian root), is made beside the unit stages: half of it is downloading,
# which leaves the cores to the builds, and the guests then start at once
# (made in the board suite's first minutes, they were two minutes of it on
# two cores), and libyuv for the instruction count, after the guests'
# downloads: adding Debian's source indexes updates apt's lists, which the
# downloads read. A failure here is only reported: the stage that needs it
# tries again and says why.
prefetch: deps
	@mkdir -p build; pids=""; \
	for a in x86_64 arm arm64; do \
		tests/vm/prepare.sh $$a >build/prefetch-$$a.log 2>&1 & pids="$$pids $$!"; \
	done; \
	./scripts/package-check.sh --root >build/prefetch-root.log 2>&1 & pids="$$pids $$!"; \
	for p in $$pids; do wait $$p || echo "prefetch: one of the caches was not made now (build/prefetch-*.log)"; done; \
	./bench/arm_insns.sh --arch arm64 --libyuv-only >build/prefetch-libyuv.log 2>&1 || \
		echo "prefetch: libyuv for the instruction count was not made now (build/prefetch-libyuv.log)"

# The unit stages one after another (beside prefetch in make test).
early:
	$(MAKE) -j1 unit asan armhf arm64

# What keeps no time, beside the board suite and below every other
# process (SCHED_IDLE): a core that no guest wants (one that waits for its
# camera's frames, or the last guests alone) does it, and the guests' own
# time is not taken. That is the builds of the later stages, the benchmarks'
# smoke run (its timings mean nothing there, as they mean little anyway;
# the instruction count times nothing), the runs under valgrind and the
# soak (the simulator's clock is virtual in both) and the packages. The
# runs that keep time (fuzzing for so many seconds, ThreadSanitizer's runs
# of real processes) come after.
beside-vm: vm-builds
	chrt --idle 0 sh -c 'cmake --preset tsan && cmake --build --preset tsan --target unit_tests && \
		cmake --preset fuzz && cmake --build --preset fuzz'
	chrt --idle 0 $(MAKE) -j1 bench-smoke valgrind soak package

test: deps
	$(MAKE) -j2 prefetch early
	$(MAKE) -j2 vm beside-vm
	$(MAKE) -j1 tsan fuzz

# The conversion benchmark: medians of five repetitions and the table of
# ratios. bench-smoke runs every case once, briefly, so the benchmark keeps
# building and running (CI); its figures mean little. Its instruction count
# runs on arm64 alone: the script is the same for armhf, whose NEON
# kernels the armhf unit tests hold to the reference, and building libyuv
# and the tool once more for each target is most of its time.
bench-csc: build
	./build/release/bench/csc_bench

# The timing benchmarks run on one core, beside the instruction count,
# which times nothing.
bench-smoke: build
	./bench/arm_insns.sh --arch arm64 --sizes 640x480 & insns=$$!; \
	./build/release/bench/csc_bench --benchmark_repetitions=1 --benchmark_min_time=0.01 && \
	./build/release/bench/frame_bench --benchmark_min_time=0.01; status=$$?; \
	wait $$insns && exit $$status

# Dynamic instructions per pixel on armhf and arm64, counted exactly under
# qemu-user, beside libyuv's NEON path (built from Debian's source package,
# cached in ~/.cache/lumograb-bench).
bench-arm: deps
	./bench/arm_insns.sh

# The board suite (tests/board, pytest on labgrid) with the same binaries
# against the kernel's own vivid, vfb and DRM drivers in QEMU guests, x86_64,
# 32-bit ARM and 64-bit ARM; kernels and busybox are cached outside the tree.
# Three guests at a time on two cores: a guest waits for its camera's
# frames a third of its time, which a third guest fills (on two cores, 820 s
# for all of them against 1115 s two at a time); more would starve a guest,
# and vivid then skips frames that the tests count. The three
# architectures' guests are one queue (build/vm), longest first, so that
# no core waits for the last guest of one architecture.
VM_JOBS ?= 3
vm-builds: build
	cmake --preset armhf
	cmake --build --preset armhf
	cmake --preset arm64
	cmake --build --preset arm64

vm: vm-builds
	mkdir -p build/vm
	printf 'subdirs("../%s")\n' release armhf arm64 >build/vm/CTestTestfile.cmake
	ctest --test-dir build/vm -L vm -j$(VM_JOBS)
