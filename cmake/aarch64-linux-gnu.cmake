# Cross build for 64-bit ARM boards (Debian's g++-aarch64-linux-gnu).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Linked statically, as the armhf build is: the binary runs on a bare board
# image and under qemu-aarch64-static without binfmt or a sysroot.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
find_program(LUMOGRAB_QEMU_AARCH64 qemu-aarch64-static)
if(LUMOGRAB_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${LUMOGRAB_QEMU_AARCH64})
endif()
