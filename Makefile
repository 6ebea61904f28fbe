# The two entry points are `make demo` and `make test`; the rest are steps.
.PHONY: demo test deps build unit asan armhf vm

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

test: unit asan armhf

# The same binaries against the kernel's own vivid and vfb in QEMU guests,
# x86_64 and 32-bit ARM; kernels and busybox are cached outside the tree.
vm: build
	cmake --preset armhf
	cmake --build --preset armhf
	ctest --preset default -L vm
	ctest --preset armhf -L vm
