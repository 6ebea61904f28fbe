// Shared by the fuzz targets.
#pragma once

#include <fcntl.h>
#include <unistd.h>

// Every target silences standard output once at start: the help text, the
// listing and the tool's lines would otherwise flood the fuzzer's console.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
    return 0;
}
