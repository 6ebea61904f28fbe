#include "snapshot.h"

#include "kernel_io.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <png.h>
#include <string>

namespace lumograb {

namespace {

// Everything to the descriptor, through short writes and interruptions.
bool write_all(int fd, const unsigned char *p, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = kio::write(fd, p + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

// libpng reports errors by calling back; the callbacks leave through the
// jump buffer that encode_png set, so nothing in encode_png may own a
// resource that needs a destructor.
void png_write_data(png_structp png, png_bytep data, size_t size) {
    const int fd = *static_cast<int *>(png_get_io_ptr(png));
    if (!write_all(fd, data, size)) {
        png_error(png, "write");
    }
}
void png_flush_data(png_structp) {}
[[noreturn]] void png_fail(png_structp png, png_const_charp) {
    std::longjmp(png_jmpbuf(png), 1);
}
void png_ignore_warning(png_structp, png_const_charp) {}

bool encode_png(int fd, const unsigned char *rgb, uint32_t width, uint32_t height, size_t stride) {
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_ignore_warning);
    if (png == nullptr) {
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    int out = fd;
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, png_write_data, png_flush_data);
    // A still is written once a run: the fastest compression keeps a large
    // frame's write short on a slow board and still shrinks it well.
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < height; ++y) {
        png_write_row(png, rgb + static_cast<size_t>(y) * stride);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Makes the file under a temporary name, lets `fill` write it, and renames
// it onto `path` when all went well; removes it otherwise.
template <typename Fill> int write_whole_file(const char *path, Fill fill) {
    const std::string part = std::string(path) + ".part";
    std::FILE *f = std::fopen(part.c_str(), "wb");
    bool ok = f != nullptr;
    if (ok) {
        ok = fill(fileno(f));
        // The close reports what a network file system could not write.
        ok = std::fclose(f) == 0 && ok;
        ok = ok && std::rename(part.c_str(), path) == 0;
        if (!ok) {
            std::remove(part.c_str());
        }
    }
    if (!ok) {
        std::printf("Unable to write snapshot file %s\n", path);
        return -1;
    }
    return 0;
}

} // namespace

int write_png_file(const char *path, const unsigned char *rgb, uint32_t width, uint32_t height,
                   size_t stride) {
    return write_whole_file(
        path, [&](int fd) { return width > 0 && height > 0 && encode_png(fd, rgb, width, height, stride); });
}

int write_frame_file(const char *path, const unsigned char *bytes, size_t size) {
    return write_whole_file(path, [&](int fd) { return write_all(fd, bytes, size); });
}

} // namespace lumograb
