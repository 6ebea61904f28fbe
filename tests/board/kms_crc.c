/* The CRC that a DRM driver's CRC source (debugfs crtc-N/crc) computes of
 * what its first CRTC scans out, and the same for a picture put into a dumb
 * buffer of its own, so that what another program showed can be compared
 * with a reference of known bytes.
 *   kms_crc crc DEBUGFS_DIR
 *       the CRC of what the CRTC shows now
 *   kms_crc changed DEBUGFS_DIR OLD
 *       the CRC of what the CRTC shows once it is no longer OLD (0x........)
 *       and has stayed the same for half a second, 10 s at most: a picture
 *       that another program is about to change, read in one pass
 *   kms_crc show CARD DEBUGFS_DIR FOURCC WIDTH HEIGHT FILE
 *       FILE's WIDTHxHEIGHT pixels (FOURCC XR24 or RG16, lines without
 *       padding) at the top-left of a dumb buffer of the CRTC's mode, black
 *       around them, shown on the first connected connector's CRTC; prints
 *       its CRC and puts the CRTC back as it was found
 *   kms_crc fit CARD DEBUGFS_DIR FOURCC WIDTH HEIGHT FILE
 *       the same in the connector's mode of WIDTHxHEIGHT, the picture
 *       covering it whole (what a zero-copy display shows)
 *   kms_crc camera CARD DEBUGFS_DIR VIDEO XR24|RG16 WIDTH HEIGHT
 *       one frame of the capture node VIDEO in that format and size (V4L2's
 *       XR24 or RGBP), shown in the mode of that size from the camera's
 *       own buffer (VIDIOC_EXPBUF, PRIME import) and then from a dumb
 *       buffer holding the same bytes; prints both CRCs on one line,
 *       "camera crc 0x........ dumb crc 0x........", and puts the CRTC back
 * Prints one line "crc 0x........" (status 0), else what failed (status 1).
 * A CRC counts once it has come for three frames in a row, after two
 * frames that may still show the picture before. */
#include <drm/drm.h>
#include <drm/drm_mode.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#define FOURCC(a, b, c, d)                                                                         \
    ((uint32_t)(a) | ((uint32_t)(b) << 8) | ((uint32_t)(c) << 16) | ((uint32_t)(d) << 24))

static int xioctl(int fd, unsigned long request, void *arg) {
    int r;
    do {
        r = ioctl(fd, request, arg);
    } while (r == -1 && (errno == EINTR || errno == EAGAIN));
    return r;
}

static double now_seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Opens crtc-0's CRC source under DIR: the descriptor of its data, or -1. */
static int crc_open(const char *dir, char *path, size_t size) {
    snprintf(path, size, "%s/crtc-0/crc/control", dir);
    int c = open(path, O_WRONLY);
    if (c < 0 || write(c, "auto", 4) != 4) {
        perror(path);
        if (c >= 0)
            close(c);
        return -1;
    }
    close(c);
    snprintf(path, size, "%s/crtc-0/crc/data", dir);
    int d = open(path, O_RDONLY);
    if (d < 0)
        perror(path);
    return d;
}

/* The next frame's CRC from the data descriptor D, in *value. */
static int crc_next(int d, const char *path, unsigned *value) {
    char line[64];
    ssize_t len = read(d, line, sizeof line - 1);
    if (len <= 0) {
        fprintf(stderr, "%s: %s\n", path, len < 0 ? strerror(errno) : "no CRC source");
        return -1;
    }
    line[len] = '\0';
    unsigned frame;
    if (sscanf(line, "%x %x", &frame, value) != 2 && sscanf(line, "XXXXXXXXXX %x", value) != 1) {
        fprintf(stderr, "%s: unexpected line %s", path, line);
        return -1;
    }
    return 0;
}

/* The stable CRC of crtc-0 under DIR, in *crc. */
static int read_crc(const char *dir, unsigned *crc) {
    char path[256];
    int d = crc_open(dir, path, sizeof path);
    if (d < 0)
        return -1;
    unsigned last = 0;
    int same = 0;
    /* Ten seconds of frames at 60 Hz, more than a changing picture needs
     * to settle. */
    for (int n = 0; n < 600; n++) {
        unsigned value;
        if (crc_next(d, path, &value) != 0) {
            close(d);
            return -1;
        }
        if (n < 2)
            continue;
        same = (same > 0 && value == last) ? same + 1 : 1;
        last = value;
        if (same == 3) {
            close(d);
            *crc = value;
            return 0;
        }
    }
    close(d);
    fprintf(stderr, "%s: the CRC never stayed the same for three frames\n", path);
    return -1;
}

/* The CRC of crtc-0 under DIR once it is no longer OLD and has come for
 * three frames in a row over half a second at least, in *crc; -1 (the
 * last value on stderr) where it does not settle within 10 s. One pass
 * over the data:
 * where a driver composes its frames in software (vkms), each opening of
 * the source costs several of them, and the frames that come while the
 * source is closed show nothing. Half a second spans more than one
 * composed frame: a driver that falls behind repeats a frame's CRC for
 * the vblanks it missed, so three lines in a row may be one frame. No
 * frames are skipped first: a frame composed before the change holds OLD,
 * and one caught in the middle of it does not stay for half a second. */
static int changed_crc(const char *dir, unsigned old, unsigned *crc) {
    char path[256];
    int d = crc_open(dir, path, sizeof path);
    if (d < 0)
        return -1;
    double deadline = now_seconds() + 10, since = 0;
    unsigned last = old;
    int same = 0;
    for (;;) {
        unsigned value;
        if (crc_next(d, path, &value) != 0) {
            close(d);
            return -1;
        }
        /* The time of this line: read blocks until it comes. */
        double now = now_seconds();
        if (value != last) {
            last = value;
            same = 0;
            since = now;
        }
        same++;
        if (value != old && same >= 3 && now - since >= 0.5) {
            close(d);
            *crc = value;
            return 0;
        }
        if (now >= deadline)
            break;
    }
    close(d);
    fprintf(stderr,
            "%s: the CRC did not settle on a picture other than 0x%08x in 10 s (last 0x%08x)\n",
            path, old, last);
    return -1;
}

/* The first connected connector of a card, the CRTC it is on and that
 * CRTC as it was found. */
struct screen {
    int fd;
    const char *card;
    uint32_t connector;
    uint32_t crtc;
    struct drm_mode_crtc saved;
    struct drm_mode_modeinfo modes[64];
    unsigned count_modes;
};

static int screen_open(struct screen *s, const char *card) {
    memset(s, 0, sizeof *s);
    s->card = card;
    s->fd = open(card, O_RDWR | O_CLOEXEC);
    if (s->fd < 0) {
        perror(card);
        return -1;
    }
    uint32_t conns[16], crtcs[16];
    struct drm_mode_card_res res;
    memset(&res, 0, sizeof res);
    if (xioctl(s->fd, DRM_IOCTL_MODE_GETRESOURCES, &res) != 0 || res.count_connectors > 16 ||
        res.count_crtcs > 16 || res.count_crtcs == 0) {
        fprintf(stderr, "%s: DRM_IOCTL_MODE_GETRESOURCES failed or too many objects\n", card);
        return -1;
    }
    res.count_fbs = res.count_encoders = 0;
    res.connector_id_ptr = (uintptr_t)conns;
    res.crtc_id_ptr = (uintptr_t)crtcs;
    if (xioctl(s->fd, DRM_IOCTL_MODE_GETRESOURCES, &res) != 0) {
        fprintf(stderr, "%s: DRM_IOCTL_MODE_GETRESOURCES failed\n", card);
        return -1;
    }
    struct drm_mode_get_connector conn;
    for (unsigned i = 0; i < res.count_connectors && !s->connector; i++) {
        memset(&conn, 0, sizeof conn);
        conn.connector_id = conns[i];
        if (xioctl(s->fd, DRM_IOCTL_MODE_GETCONNECTOR, &conn) != 0)
            continue;
        if (conn.connection != 1 || conn.count_modes == 0)
            continue;
        if (conn.count_modes > 64)
            conn.count_modes = 64;
        conn.count_props = conn.count_encoders = 0;
        conn.modes_ptr = (uintptr_t)s->modes;
        if (xioctl(s->fd, DRM_IOCTL_MODE_GETCONNECTOR, &conn) == 0) {
            s->connector = conns[i];
            s->count_modes = conn.count_modes;
        }
    }
    if (!s->connector) {
        fprintf(stderr, "%s: no connected connector\n", card);
        return -1;
    }
    /* The CRTC the connector is on, else the first. */
    s->crtc = crtcs[0];
    if (conn.encoder_id) {
        struct drm_mode_get_encoder enc;
        memset(&enc, 0, sizeof enc);
        enc.encoder_id = conn.encoder_id;
        if (xioctl(s->fd, DRM_IOCTL_MODE_GETENCODER, &enc) == 0 && enc.crtc_id)
            s->crtc = enc.crtc_id;
    }
    s->saved.crtc_id = s->crtc;
    if (xioctl(s->fd, DRM_IOCTL_MODE_GETCRTC, &s->saved) != 0) {
        fprintf(stderr, "%s: DRM_IOCTL_MODE_GETCRTC failed\n", card);
        return -1;
    }
    return 0;
}

/* The connector's mode of this size (a primary plane that must cover the
 * CRTC then shows a framebuffer of the size whole). */
static const struct drm_mode_modeinfo *screen_mode(const struct screen *s, int width, int height) {
    for (unsigned i = 0; i < s->count_modes; i++)
        if (s->modes[i].hdisplay == width && s->modes[i].vdisplay == height)
            return &s->modes[i];
    fprintf(stderr, "%s: no %dx%d mode\n", s->card, width, height);
    return NULL;
}

static int screen_show(const struct screen *s, uint32_t fb, const struct drm_mode_modeinfo *mode) {
    struct drm_mode_crtc set;
    memset(&set, 0, sizeof set);
    set.crtc_id = s->crtc;
    set.fb_id = fb;
    set.set_connectors_ptr = (uintptr_t)&s->connector;
    set.count_connectors = 1;
    set.mode = *mode;
    set.mode_valid = 1;
    if (xioctl(s->fd, DRM_IOCTL_MODE_SETCRTC, &set) != 0) {
        fprintf(stderr, "%s: DRM_IOCTL_MODE_SETCRTC failed: %s\n", s->card, strerror(errno));
        return -1;
    }
    return 0;
}

/* Back as found: the framebuffer it showed (the console's), or off. */
static int screen_restore(const struct screen *s) {
    struct drm_mode_crtc back = s->saved;
    back.set_connectors_ptr = (uintptr_t)&s->connector;
    back.count_connectors = s->saved.fb_id ? 1 : 0;
    if (xioctl(s->fd, DRM_IOCTL_MODE_SETCRTC, &back) != 0) {
        fprintf(stderr, "%s: DRM_IOCTL_MODE_SETCRTC (putting it back) failed\n", s->card);
        return -1;
    }
    return 0;
}

static int add_fb(const struct screen *s, uint32_t format, int width, int height, uint32_t handle,
                  uint32_t pitch, uint32_t *fb_id) {
    struct drm_mode_fb_cmd2 fb;
    memset(&fb, 0, sizeof fb);
    fb.width = width;
    fb.height = height;
    fb.pixel_format = format;
    fb.handles[0] = handle;
    fb.pitches[0] = pitch;
    if (xioctl(s->fd, DRM_IOCTL_MODE_ADDFB2, &fb) != 0) {
        fprintf(stderr, "%s: DRM_IOCTL_MODE_ADDFB2 failed: %s\n", s->card, strerror(errno));
        return -1;
    }
    *fb_id = fb.fb_id;
    return 0;
}

/* A dumb buffer of WIDTHxHEIGHT, black, mapped. */
struct dumb {
    struct drm_mode_create_dumb create;
    unsigned char *mem;
};

static int dumb_create(const struct screen *s, struct dumb *d, int width, int height,
                       unsigned bpp) {
    memset(d, 0, sizeof *d);
    d->create.width = width;
    d->create.height = height;
    d->create.bpp = bpp;
    if (xioctl(s->fd, DRM_IOCTL_MODE_CREATE_DUMB, &d->create) != 0) {
        fprintf(stderr, "%s: DRM_IOCTL_MODE_CREATE_DUMB failed\n", s->card);
        return -1;
    }
    struct drm_mode_map_dumb map;
    memset(&map, 0, sizeof map);
    map.handle = d->create.handle;
    if (xioctl(s->fd, DRM_IOCTL_MODE_MAP_DUMB, &map) != 0) {
        fprintf(stderr, "%s: DRM_IOCTL_MODE_MAP_DUMB failed\n", s->card);
        return -1;
    }
    d->mem = mmap(NULL, d->create.size, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd, map.offset);
    if (d->mem == MAP_FAILED) {
        perror("mmap");
        return -1;
    }
    memset(d->mem, 0, d->create.size);
    return 0;
}

static int format_of(const char *fourcc, uint32_t *format, uint32_t *v4l2, unsigned *bpp) {
    if (strcmp(fourcc, "XR24") == 0) {
        *format = FOURCC('X', 'R', '2', '4');
        *v4l2 = V4L2_PIX_FMT_XRGB32;
        *bpp = 32;
    } else if (strcmp(fourcc, "RG16") == 0) {
        *format = FOURCC('R', 'G', '1', '6');
        *v4l2 = V4L2_PIX_FMT_RGB565;
        *bpp = 16;
    } else {
        fprintf(stderr, "%s: not XR24 or RG16\n", fourcc);
        return -1;
    }
    return 0;
}

static int show(const char *card, const char *dir, const char *fourcc, int width, int height,
                const char *file, int fit) {
    uint32_t format, v4l2;
    unsigned bpp;
    struct screen s;
    if (format_of(fourcc, &format, &v4l2, &bpp) != 0 || screen_open(&s, card) != 0)
        return -1;
    struct drm_mode_modeinfo mode = s.saved.mode_valid ? s.saved.mode : s.modes[0];
    if (fit) {
        const struct drm_mode_modeinfo *m = screen_mode(&s, width, height);
        if (!m)
            return -1;
        mode = *m;
    }
    if (width > mode.hdisplay || height > mode.vdisplay) {
        fprintf(stderr, "%dx%d is larger than the mode %dx%d\n", width, height, mode.hdisplay,
                mode.vdisplay);
        return -1;
    }
    struct dumb d;
    if (dumb_create(&s, &d, mode.hdisplay, mode.vdisplay, bpp) != 0)
        return -1;
    FILE *in = fopen(file, "rb");
    if (!in) {
        perror(file);
        return -1;
    }
    size_t line = (size_t)width * bpp / 8;
    for (int y = 0; y < height; y++) {
        if (fread(d.mem + (size_t)y * d.create.pitch, 1, line, in) != line) {
            fprintf(stderr, "%s: shorter than %dx%d %s\n", file, width, height, fourcc);
            return -1;
        }
    }
    fclose(in);
    uint32_t fb;
    if (add_fb(&s, format, mode.hdisplay, mode.vdisplay, d.create.handle, d.create.pitch, &fb))
        return -1;
    unsigned crc;
    int result = screen_show(&s, fb, &mode);
    if (result == 0)
        result = read_crc(dir, &crc);
    if (screen_restore(&s) != 0)
        result = -1;
    if (result == 0)
        printf("crc 0x%08x\n", crc);
    return result;
}

/* One frame of a V4L2 capture node in FOURCC at WIDTHxHEIGHT, shown twice
 * in a mode of that size: its own buffer, exported and imported, as the
 * framebuffer, then a dumb buffer holding the same bytes. */
static int camera(const char *card, const char *dir, const char *video, const char *fourcc,
                  int width, int height) {
    uint32_t format, v4l2;
    unsigned bpp;
    struct screen s;
    if (format_of(fourcc, &format, &v4l2, &bpp) != 0 || screen_open(&s, card) != 0)
        return -1;
    const struct drm_mode_modeinfo *mode = screen_mode(&s, width, height);
    if (!mode)
        return -1;
    int vfd = open(video, O_RDWR);
    if (vfd < 0) {
        perror(video);
        return -1;
    }
    struct v4l2_format fmt;
    memset(&fmt, 0, sizeof fmt);
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = width;
    fmt.fmt.pix.height = height;
    fmt.fmt.pix.pixelformat = v4l2;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    if (xioctl(vfd, VIDIOC_S_FMT, &fmt) != 0 || fmt.fmt.pix.pixelformat != v4l2 ||
        (int)fmt.fmt.pix.width != width || (int)fmt.fmt.pix.height != height) {
        fprintf(stderr, "%s: VIDIOC_S_FMT to %s %dx%d failed\n", video, fourcc, width, height);
        return -1;
    }
    struct v4l2_requestbuffers req;
    memset(&req, 0, sizeof req);
    req.count = 3;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(vfd, VIDIOC_REQBUFS, &req) != 0 || req.count < 2 || req.count > 8) {
        fprintf(stderr, "%s: VIDIOC_REQBUFS failed\n", video);
        return -1;
    }
    unsigned char *maps[8];
    for (unsigned i = 0; i < req.count; i++) {
        struct v4l2_buffer buf;
        memset(&buf, 0, sizeof buf);
        buf.index = i;
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        if (xioctl(vfd, VIDIOC_QUERYBUF, &buf) != 0) {
            fprintf(stderr, "%s: VIDIOC_QUERYBUF failed\n", video);
            return -1;
        }
        maps[i] = mmap(NULL, buf.length, PROT_READ, MAP_SHARED, vfd, buf.m.offset);
        if (maps[i] == MAP_FAILED || xioctl(vfd, VIDIOC_QBUF, &buf) != 0) {
            fprintf(stderr, "%s: mapping or queueing buffer %u failed\n", video, i);
            return -1;
        }
    }
    enum v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(vfd, VIDIOC_STREAMON, &type) != 0) {
        fprintf(stderr, "%s: VIDIOC_STREAMON failed\n", video);
        return -1;
    }
    /* The frame stays dequeued, so the camera does not write into it. */
    struct v4l2_buffer frame;
    memset(&frame, 0, sizeof frame);
    frame.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    frame.memory = V4L2_MEMORY_MMAP;
    if (xioctl(vfd, VIDIOC_DQBUF, &frame) != 0 || frame.index >= req.count) {
        fprintf(stderr, "%s: VIDIOC_DQBUF failed\n", video);
        return -1;
    }
    struct v4l2_exportbuffer exp;
    memset(&exp, 0, sizeof exp);
    exp.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    exp.index = frame.index;
    exp.flags = O_RDWR | O_CLOEXEC;
    if (xioctl(vfd, VIDIOC_EXPBUF, &exp) != 0) {
        fprintf(stderr, "%s: VIDIOC_EXPBUF failed: %s\n", video, strerror(errno));
        return -1;
    }
    struct drm_prime_handle prime;
    memset(&prime, 0, sizeof prime);
    prime.fd = exp.fd;
    if (xioctl(s.fd, DRM_IOCTL_PRIME_FD_TO_HANDLE, &prime) != 0) {
        fprintf(stderr, "%s: DRM_IOCTL_PRIME_FD_TO_HANDLE failed: %s\n", card, strerror(errno));
        return -1;
    }
    uint32_t camera_fb, dumb_fb;
    if (add_fb(&s, format, width, height, prime.handle, fmt.fmt.pix.bytesperline, &camera_fb))
        return -1;
    struct dumb d;
    if (dumb_create(&s, &d, width, height, bpp) != 0)
        return -1;
    for (int y = 0; y < height; y++)
        memcpy(d.mem + (size_t)y * d.create.pitch,
               maps[frame.index] + (size_t)y * fmt.fmt.pix.bytesperline, (size_t)width * bpp / 8);
    if (add_fb(&s, format, width, height, d.create.handle, d.create.pitch, &dumb_fb))
        return -1;
    unsigned camera_crc = 0, dumb_crc = 0;
    int result = screen_show(&s, camera_fb, mode);
    if (result == 0)
        result = read_crc(dir, &camera_crc);
    if (result == 0)
        result = screen_show(&s, dumb_fb, mode);
    if (result == 0)
        result = read_crc(dir, &dumb_crc);
    if (screen_restore(&s) != 0)
        result = -1;
    /* What the screen no longer shows goes before the camera's buffers. */
    xioctl(s.fd, DRM_IOCTL_MODE_RMFB, &camera_fb);
    xioctl(s.fd, DRM_IOCTL_MODE_RMFB, &dumb_fb);
    xioctl(vfd, VIDIOC_STREAMOFF, &type);
    if (result == 0)
        printf("camera crc 0x%08x dumb crc 0x%08x\n", camera_crc, dumb_crc);
    return result;
}

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "crc") == 0) {
        unsigned crc;
        if (read_crc(argv[2], &crc) != 0)
            return 1;
        printf("crc 0x%08x\n", crc);
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "changed") == 0) {
        unsigned crc;
        if (changed_crc(argv[2], (unsigned)strtoul(argv[3], NULL, 16), &crc) != 0)
            return 1;
        printf("crc 0x%08x\n", crc);
        return 0;
    }
    if (argc == 8 && (strcmp(argv[1], "show") == 0 || strcmp(argv[1], "fit") == 0))
        return show(argv[2], argv[3], argv[4], atoi(argv[5]), atoi(argv[6]), argv[7],
                    strcmp(argv[1], "fit") == 0)
                   ? 1
                   : 0;
    if (argc == 8 && strcmp(argv[1], "camera") == 0)
        return camera(argv[2], argv[3], argv[4], argv[5], atoi(argv[6]), atoi(argv[7])) ? 1 : 0;
    fprintf(stderr,
            "usage: %s crc DEBUGFS_DIR\n"
            "       %s changed DEBUGFS_DIR OLD\n"
            "       %s show CARD DEBUGFS_DIR XR24|RG16 WIDTH HEIGHT FILE\n"
            "       %s camera CARD DEBUGFS_DIR VIDEO XR24|RG16 WIDTH HEIGHT\n",
            argv[0], argv[0], argv[0], argv[0]);
    return 2;
}
