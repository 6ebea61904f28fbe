#include "snapshot.h"

#include "csc.h"
#include "kernel_io.h"
#include "settings.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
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

bool encode_png(int fd, const unsigned char *rgb, uint32_t width, uint32_t height, size_t stride,
                bool filler) {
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
    if (filler) {
        // The rows hold R, G, B and a fourth byte that is not written.
        png_set_filler(png, 0, PNG_FILLER_AFTER);
    }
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

// The JPEG frames a compressed stream may carry; they are a picture file
// as they are.
bool jpeg_format(uint32_t fourcc) {
    return fourcc == static_cast<uint32_t>(lumograb::fourcc('M', 'J', 'P', 'G')) ||
           fourcc == static_cast<uint32_t>(lumograb::fourcc('J', 'P', 'E', 'G'));
}

// `path` with its extension (what follows the last dot of its last
// component) made `ext`, or `ext` added where it has none.
std::string with_extension(const std::string &path, const char *ext) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    const bool has = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return (has ? path.substr(0, dot) : path) + ext;
}

} // namespace

int still_picture::prepare(const capture_format &format, const char *path) {
    path_ = path;
    width_ = format.width;
    height_ = format.height;
    jpeg_ = format.compressed && jpeg_format(format.fourcc);
    if (jpeg_) {
        path_ = with_extension(path_, ".jpg");
        size_ = format.plane[0].sizeimage;
    } else if (format.info != nullptr && pixel_format_shown(format.fourcc)) {
        size_ = static_cast<size_t>(uint64_t{format.width} * format.height * 4);
    } else {
        std::printf("Pixel format %s cannot be written as a picture\n",
                    fourcc_text(format.fourcc).c_str());
        return -1;
    }
    pixels_.reset(size_ > 0 ? new (std::nothrow) unsigned char[size_] : nullptr);
    if (!pixels_) {
        std::printf("Unable to write snapshot file %s\n", path_.c_str());
        return -1;
    }
    return 0;
}

void still_picture::keep(const frame_view *view, const unsigned char *bytes, size_t size) {
    if (jpeg_) {
        used_ = size < size_ ? size : size_;
        std::memcpy(pixels_.get(), bytes, used_);
        kept_ = true;
        return;
    }
    // XBGR8888 is R, G, B and a filler byte: the 8-bit channels before any
    // screen's pack, which the PNG takes with the filler dropped.
    kept_ = view != nullptr &&
            csc_convert_frame(*view, pixels_.get(), size_t{width_} * 4, CSC_XBGR8888);
}

int still_picture::write() const {
    if (!kept_) {
        std::printf("No frame for snapshot file %s\n", path_.c_str());
        return -1;
    }
    int r = 0;
    if (jpeg_) {
        r = write_whole_file(path_.c_str(),
                             [&](int fd) { return write_all(fd, pixels_.get(), used_); });
    } else {
        r = write_whole_file(path_.c_str(), [&](int fd) {
            return encode_png(fd, pixels_.get(), width_, height_, size_t{width_} * 4, true);
        });
    }
    if (r == 0) {
        std::printf("Snapshot: %s %ux%u\n", path_.c_str(), width_, height_);
    }
    return r;
}

} // namespace lumograb
