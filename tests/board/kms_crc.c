/* The CRC that a DRM driver's CRC source (debugfs crtc-N/crc) computes of
 * what its first CRTC scans out, and the same for a picture put into a dumb
 * buffer of its own, so that what another program showed can be compared
 * with a reference of known bytes.
 *   kms_crc crc DEBUGFS_DIR
 *       the CRC of what the CRTC shows now
 *   kms_crc show CARD DEBUGFS_DIR FOURCC WIDTH HEIGHT FILE
 *       FILE's WIDTHxHEIGHT pixels (FOURCC XR24 or RG16, lines without
 *       padding) at the top-left of a dumb buffer of the CRTC's mode, black
 *       around them, shown on the first connected connector's CRTC; prints
 *       its CRC and puts the CRTC back as it was found
 * Prints one line "crc 0x........" (status 0), else what failed (status 1).
 * A CRC counts once it has come for three frames in a row, after two
 * frames that may still show the picture before. */
#include <drm/drm.h>
#include <drm/drm_mode.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#define FOURCC(a, b, c, d) \
    ((uint32_t)(a) | ((uint32_t)(b) << 8) | ((uint32_t)(c) << 16) | ((uint32_t)(d) << 24))

static int xioctl(int fd, unsigned long request, void *arg) {
    int r;
    do {
        r = ioctl(fd, request, arg);
    } while (r == -1 && (errno == EINTR || errno == EAGAIN));
    return r;
}

/* The stable CRC of crtc-0 under DIR, in *crc. */
static int read_crc(const char *dir, unsigned *crc) {
    char path[256];
    snprintf(path, sizeof path, "%s/crtc-0/crc/control", dir);
    int c = open(path, O_WRONLY);
    if (c < 0 || write(c, "auto", 4) != 4) {
        perror(path);
        return -1;
    }
    close(c);
    snprintf(path, sizeof path, "%s/crtc-0/crc/data", dir);
    int d = open(path, O_RDONLY);
    if (d < 0) {
        perror(path);
        return -1;
    }
    unsigned last = 0;
    int same = 0;
    /* Ten seconds of frames at 60 Hz, more than a changing picture needs
     * to settle. */
    for (int n = 0; n < 600; n++) {
        char line[64];
        ssize_t len = read(d, line, sizeof line - 1);
        if (len <= 0) {
            fprintf(stderr, "%s: %s\n", path, len < 0 ? strerror(errno) : "no CRC source");
            close(d);
            return -1;
        }
        line[len] = '\0';
        unsigned frame, value;
        if (sscanf(line, "%x %x", &frame, &value) != 2 &&
            sscanf(line, "XXXXXXXXXX %x", &value) != 1) {
            fprintf(stderr, "%s: unexpected line %s", path, line);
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

static int show(const char *card, const char *dir, const char *fourcc, int width, int height,
                const char *file) {
    uint32_t format;
    unsigned bpp;
    if (strcmp(fourcc, "XR24") == 0) {
        format = FOURCC('X', 'R', '2', '4');
        bpp = 32;
    } else if (strcmp(fourcc, "RG16") == 0) {
        format = FOURCC('R', 'G', '1', '6');
        bpp = 16;
    } else {
        fprintf(stderr, "%s: not XR24 or RG16\n", fourcc);
        return -1;
    }
    int fd = open(card, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        perror(card);
        return -1;
    }
    uint32_t conns[16], crtcs[16];
    struct drm_mode_card_res res;
    memset(&res, 0, sizeof res);
    if (xioctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &res) != 0 || res.count_connectors > 16 ||
        res.count_crtcs > 16 || res.count_crtcs == 0) {
        fprintf(stderr, "%s: DRM_IOCTL_MODE_GETRESOURCES failed or too many objects\n", card);
        return -1;
    }
    res.count_fbs = res.count_encoders = 0;
    res.connector_id_ptr = (uintptr_t)conns;
    res.crtc_id_ptr = (uintptr_t)crtcs;
    if (xioctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &res) != 0) {
        fprintf(stderr, "%s: DRM_IOCTL_MODE_GETRESOURCES failed\n", card);
        return -1;
    }
    struct drm_mode_get_connector conn;
    struct drm_mode_modeinfo modes[64];
    uint32_t connector = 0;
    for (unsigned i = 0; i < res.count_connectors && !connector; i++) {
        memset(&conn, 0, sizeof conn);
        conn.connector_id = conns[i];
        if (xioctl(fd, DRM_IOCTL_MODE_GETCONNECTOR, &conn) != 0)
            continue;
        if (conn.connection != 1 || conn.count_modes == 0)
            continue;
        if (conn.count_modes > 64)
            conn.count_modes = 64;
        conn.count_props = conn.count_encoders = 0;
        conn.modes_ptr = (uintptr_t)modes;
        if (xioctl(fd, DRM_IOCTL_MODE_GETCONNECTOR, &conn) == 0)
            connector = conns[i];
    }
    if (!connector) {
        fprintf(stderr, "%s: no connected connector\n", card);
        return -1;
    }
    /* The CRTC the connector is on, else the first. */
    uint32_t crtc_id = crtcs[0];
    if (conn.encoder_id) {
        struct drm_mode_get_encoder enc;
        memset(&enc, 0, sizeof enc);
        enc.encoder_id = conn.encoder_id;
        if (xioctl(fd, DRM_IOCTL_MODE_GETENCODER, &enc) == 0 && enc.crtc_id)
            crtc_id = enc.crtc_id;
    }
    struct drm_mode_crtc saved;
    memset(&saved, 0, sizeof saved);
    saved.crtc_id = crtc_id;
    if (xioctl(fd, DRM_IOCTL_MODE_GETCRTC, &saved) != 0) {
        fprintf(stderr, "%s: DRM_IOCTL_MODE_GETCRTC failed\n", card);
        return -1;
    }
    struct drm_mode_modeinfo mode = saved.mode_valid ? saved.mode : modes[0];
    if (width > mode.hdisplay || height > mode.vdisplay) {
        fprintf(stderr, "%dx%d is larger than the mode %dx%d\n", width, height, mode.hdisplay,
                mode.vdisplay);
        return -1;
    }

    struct drm_mode_create_dumb dumb;
    memset(&dumb, 0, sizeof dumb);
    dumb.width = mode.hdisplay;
    dumb.height = mode.vdisplay;
    dumb.bpp = bpp;
    if (xioctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &dumb) != 0) {
        fprintf(stderr, "%s: DRM_IOCTL_MODE_CREATE_DUMB failed\n", card);
        return -1;
    }
    struct drm_mode_map_dumb map;
    memset(&map, 0, sizeof map);
    map.handle = dumb.handle;
    if (xioctl(fd, DRM_IOCTL_MODE_MAP_DUMB, &map) != 0) {
        fprintf(stderr, "%s: DRM_IOCTL_MODE_MAP_DUMB failed\n", card);
        return -1;
    }
    unsigned char *mem = mmap(NULL, dumb.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, map.offset);
    if (mem == MAP_FAILED) {
        perror("mmap");
        return -1;
    }
    memset(mem, 0, dumb.size);
    FILE *in = fopen(file, "rb");
    if (!in) {
        perror(file);
        return -1;
    }
    size_t line = (size_t)width * bpp / 8;
    for (int y = 0; y < height; y++) {
        if (fread(mem + (size_t)y * dumb.pitch, 1, line, in) != line) {
            fprintf(stderr, "%s: shorter than %dx%d %s\n", file, width, height, fourcc);
            return -1;
        }
    }
    fclose(in);

    struct drm_mode_fb_cmd2 fb;
    memset(&fb, 0, sizeof fb);
    fb.width = dumb.width;
    fb.height = dumb.height;
    fb.pixel_format = format;
    fb.handles[0] = dumb.handle;
    fb.pitches[0] = dumb.pitch;
    if (xioctl(fd, DRM_IOCTL_MODE_ADDFB2, &fb) != 0) {
        fprintf(stderr, "%s: DRM_IOCTL_MODE_ADDFB2 failed\n", card);
        return -1;
    }
    struct drm_mode_crtc set;
    memset(&set, 0, sizeof set);
    set.crtc_id = crtc_id;
    set.fb_id = fb.fb_id;
    set.set_connectors_ptr = (uintptr_t)&connector;
    set.count_connectors = 1;
    set.mode = mode;
    set.mode_valid = 1;
    if (xioctl(fd, DRM_IOCTL_MODE_SETCRTC, &set) != 0) {
        fprintf(stderr, "%s: DRM_IOCTL_MODE_SETCRTC failed: %s\n", card, strerror(errno));
        return -1;
    }
    unsigned crc;
    int result = read_crc(dir, &crc);

    /* Back as found: the framebuffer it showed (the console's), or off. */
    struct drm_mode_crtc back = saved;
    back.set_connectors_ptr = (uintptr_t)&connector;
    back.count_connectors = saved.fb_id ? 1 : 0;
    if (xioctl(fd, DRM_IOCTL_MODE_SETCRTC, &back) != 0) {
        fprintf(stderr, "%s: DRM_IOCTL_MODE_SETCRTC (putting it back) failed\n", card);
        result = -1;
    }
    xioctl(fd, DRM_IOCTL_MODE_RMFB, &fb.fb_id);
    munmap(mem, dumb.size);
    struct drm_mode_destroy_dumb destroy = {dumb.handle};
    xioctl(fd, DRM_IOCTL_MODE_DESTROY_DUMB, &destroy);
    close(fd);
    if (result == 0)
        printf("crc 0x%08x\n", crc);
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
    if (argc == 8 && strcmp(argv[1], "show") == 0)
        return show(argv[2], argv[3], argv[4], atoi(argv[5]), atoi(argv[6]), argv[7]) ? 1 : 0;
    fprintf(stderr,
            "usage: %s crc DEBUGFS_DIR\n"
            "       %s show CARD DEBUGFS_DIR XR24|RG16 WIDTH HEIGHT FILE\n",
            argv[0], argv[0]);
    return 2;
}
