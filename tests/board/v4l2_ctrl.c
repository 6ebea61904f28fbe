/* Sets one control of a V4L2 device, found by its name; the static busybox
 * guest has no v4l2-ctl. Menu controls take the index of the menu item.
 *   v4l2_ctrl /dev/video0 "OSD Text Mode" 2 */
#include <fcntl.h>
#include <linux/videodev2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s DEVICE NAME VALUE\n", argv[0]);
        return 2;
    }
    int fd = open(argv[1], O_RDWR);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    struct v4l2_queryctrl q;
    memset(&q, 0, sizeof q);
    q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
    while (ioctl(fd, VIDIOC_QUERYCTRL, &q) == 0) {
        if (strcmp((const char *)q.name, argv[2]) == 0) {
            struct v4l2_ext_control c;
            struct v4l2_ext_controls cs;
            memset(&c, 0, sizeof c);
            memset(&cs, 0, sizeof cs);
            c.id = q.id;
            c.value = atoi(argv[3]);
            cs.which = V4L2_CTRL_WHICH_CUR_VAL;
            cs.count = 1;
            cs.controls = &c;
            if (ioctl(fd, VIDIOC_S_EXT_CTRLS, &cs) != 0) {
                perror("VIDIOC_S_EXT_CTRLS");
                return 1;
            }
            return 0;
        }
        q.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
    }
    fprintf(stderr, "%s: no control named \"%s\"\n", argv[1], argv[2]);
    return 1;
}
