/* Whether a V4L2 capture node's buffers can leave it as DMA-BUFs: asks for
 * three memory-mapped buffers, exports each plane (VIDIOC_EXPBUF), checks
 * that the DMA-BUF is that plane's memory (bytes written through the
 * node's mapping are read back through the DMA-BUF's), and, with a DRM
 * card, that the card imports it (DRM_IOCTL_PRIME_FD_TO_HANDLE).
 *   v4l2_expbuf /dev/video0 [/dev/dri/card0]
 * One line per plane, "buffer I plane P: LENGTH bytes exported, same
 * memory[, imported]", or the step that failed with its errno name; status
 * 0 when every plane passed every step. */
#include <drm/drm.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

/* Walks from capability query to buffer request, then through each granted buffer and its planes,
   and gives the buffers back at the end. A setup or VIDIOC_QUERYBUF failure ends the run at once,
   while a failure in one plane is noted in failed and the walk goes on, so one run reports on the
   other planes too. Device calls go through xioctl, and errname turns the errno they leave into
   the printed text. The order within a plane matters: export, size check, memory comparison, then
   import by the card. */
static const char *errname(int e) {
    switch (e) {
    case EINVAL:
        return "EINVAL";
    case ENOTTY:
        return "ENOTTY";
    case ENODEV:
        return "ENODEV";
    case ENOSYS:
        return "ENOSYS";
    case ENOMEM:
        return "ENOMEM";
    case EBUSY:
        return "EBUSY";
    case EPERM:
        return "EPERM";
    case EACCES:
        return "EACCES";
    default:
        return strerror(e);
    }
}

/* Repeats a call that a signal interrupted, so EINTR never counts as a device failure; any other
   error comes back as -1 with errno intact for errname. */
static int xioctl(int fd, unsigned long request, void *arg) {
    int r;
    do {
        r = ioctl(fd, request, arg);
    } while (r == -1 && errno == EINTR);
    return r;
}

/* The plane's memory through both mappings: a pattern written through the
 * node's is what the DMA-BUF's shows. */
static int same_memory(int video, int dmabuf, __u32 offset, __u32 length) {
    /* Both mappings must be MAP_SHARED: with a private one the writes would stay in this process's
       own copy and never reach the buffer. */
    unsigned char *a = mmap(NULL, length, PROT_READ | PROT_WRITE, MAP_SHARED, video, offset);
    if (a == MAP_FAILED)
        return -1;
    unsigned char *b = mmap(NULL, length, PROT_READ, MAP_SHARED, dmabuf, 0);
    if (b == MAP_FAILED) {
        munmap(a, length);
        return -2;
    }
    /* i * 7 alone repeats every 256 bytes, making all 4096-byte pages alike; adding i >> 12 tells
       neighbouring pages apart. Byte 0 gets 0, byte 4096 gets 28672 + 1, stored as 1, so swapped
       neighbours show up. */
    for (__u32 i = 0; i < length; i++)
        a[i] = (unsigned char)(i * 7 + (i >> 12));
    int same = memcmp(a, b, length) == 0;
    memset(a, 0, length);
    munmap(b, length);
    munmap(a, length);
    return same ? 0 : -3;
}

int main(int argc, char **argv) {
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: %s DEVICE [CARD]\n", argv[0]);
        return 2;
    }
    int fd = open(argv[1], O_RDWR);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    int card = -1;
    /* Without a second argument card stays -1, which later skips the import step. */
    if (argc == 3 && (card = open(argv[2], O_RDWR | O_CLOEXEC)) < 0) {
        perror(argv[2]);
        return 1;
    }
    struct v4l2_capability cap;
    memset(&cap, 0, sizeof cap);
    if (xioctl(fd, VIDIOC_QUERYCAP, &cap) != 0) {
        printf("VIDIOC_QUERYCAP: %s\n", errname(errno));
        return 1;
    }
    /* capabilities covers the whole physical device, device_caps just the opened node, and the
       latter is filled in only when the flag says so. */
    __u32 caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    enum v4l2_buf_type type;
    if (caps & V4L2_CAP_VIDEO_CAPTURE)
        type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    else if (caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE)
        type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    else {
        printf("%s is no capture node\n", argv[1]);
        return 1;
    }
    int mplane = type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    struct v4l2_requestbuffers req;
    memset(&req, 0, sizeof req);
    /* A request, not a promise: the driver writes back the count it granted, and the loop below
       runs to that number. */
    req.count = 3;
    req.type = type;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd, VIDIOC_REQBUFS, &req) != 0 || req.count == 0) {
        printf("VIDIOC_REQBUFS: %s\n", errname(errno));
        return 1;
    }
    int failed = 0;
    for (__u32 i = 0; i < req.count; i++) {
        struct v4l2_plane planes[VIDEO_MAX_PLANES];
        struct v4l2_buffer buf;
        memset(&buf, 0, sizeof buf);
        memset(planes, 0, sizeof planes);
        buf.index = i;
        buf.type = type;
        buf.memory = V4L2_MEMORY_MMAP;
        /* For multi-planar buffers length goes in as the number of entries in planes and comes
           back as the number in use; for single-planar ones it is the size in bytes. */
        if (mplane) {
            buf.m.planes = planes;
            buf.length = VIDEO_MAX_PLANES;
        }
        if (xioctl(fd, VIDIOC_QUERYBUF, &buf) != 0) {
            printf("buffer %u: VIDIOC_QUERYBUF: %s\n", i, errname(errno));
            return 1;
        }
        __u32 nplanes = mplane ? buf.length : 1;
        for (__u32 p = 0; p < nplanes; p++) {
            __u32 length = mplane ? planes[p].length : buf.length;
            __u32 offset = mplane ? planes[p].m.mem_offset : buf.m.offset;
            printf("buffer %u plane %u: ", i, p);
            struct v4l2_exportbuffer exp;
            memset(&exp, 0, sizeof exp);
            exp.type = type;
            exp.index = i;
            exp.plane = p;
            exp.flags = O_RDWR | O_CLOEXEC;
            if (xioctl(fd, VIDIOC_EXPBUF, &exp) != 0) {
                printf("VIDIOC_EXPBUF: %s\n", errname(errno));
                failed = 1;
                continue;
            }
            /* Seeking to the end yields the DMA-BUF's size. It may exceed the plane, say 8192 for
               5000 bytes after page rounding; a failed seek gives -1, which the signed comparison
               also counts as too short. */
            off_t size = lseek(exp.fd, 0, SEEK_END);
            printf("%u bytes exported", length);
            if (size < (off_t)length) {
                printf(", but the DMA-BUF has %lld\n", (long long)size);
                failed = 1;
                close(exp.fd);
                continue;
            }
            int same = same_memory(fd, exp.fd, offset, length);
            if (same != 0) {
                printf(", %s\n", same == -1   ? "node mmap failed"
                                 : same == -2 ? "DMA-BUF mmap failed"
                                              : "not the same memory");
                failed = 1;
                close(exp.fd);
                continue;
            }
            printf(", same memory");
            if (card >= 0) {
                struct drm_prime_handle prime;
                memset(&prime, 0, sizeof prime);
                prime.fd = exp.fd;
                if (xioctl(card, DRM_IOCTL_PRIME_FD_TO_HANDLE, &prime) != 0) {
                    printf(", DRM_IOCTL_PRIME_FD_TO_HANDLE: %s", errname(errno));
                    failed = 1;
                } else {
                    printf(", imported");
                    /* The import made a handle that holds its own reference to the buffer, so
                       closing exp.fd alone would not let the memory go. */
                    struct drm_gem_close gem = {prime.handle, 0};
                    xioctl(card, DRM_IOCTL_GEM_CLOSE, &gem);
                }
            }
            printf("\n");
            close(exp.fd);
        }
    }
    /* A count of zero frees the buffers; it comes after every mapping and exported descriptor is
       released, and its result does not affect the status. */
    memset(&req, 0, sizeof req);
    req.type = type;
    req.memory = V4L2_MEMORY_MMAP;
    xioctl(fd, VIDIOC_REQBUFS, &req);
    return failed;
}
