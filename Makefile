# The two entry points are `make demo` and `make test`; the rest are steps.
.PHONY: demo test deps build unit asan armhf tsan fuzz valgrind reliability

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

# The unit tests under ThreadSanitizer: the watcher thread and quitflag are
# exercised in the simulator-backed tool the process tests start.
tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan

# Every libFuzzer target for FUZZ_SECONDS, side by side.
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz
	./scripts/fuzz.sh $(FUZZ_SECONDS)

# A whole simulated run under valgrind memcheck.
valgrind: build
	./scripts/valgrind.sh

reliability: tsan fuzz valgrind

test: unit asan armhf
