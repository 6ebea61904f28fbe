# Cross build for 32-bit ARM boards (Debian's g++-arm-linux-gnueabihf).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Binaries are linked statically so they run on a bare board image and under
# qemu-arm-static on the build host (binfmt is not assumed to be registered).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
find_program(LUMOGRAB_QEMU_ARM qemu-arm-static)
if(LUMOGRAB_QEMU_ARM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${LUMOGRAB_QEMU_ARM})
endif()
