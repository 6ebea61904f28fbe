// The block loops of the NEON pair kernels on AArch64, scheduled by hand as
// on 32-bit ARM (csc_neon_arm.S): sixteen units (32 pixels) an iteration,
// one interleaving load and one or two interleaving stores, every constant
// in a register, every result made in the register its store takes it from.
// Only v0-v7 and v16-v31 are used, so nothing needs saving.
//
// void f(const unsigned char *in, unsigned char *out, size_t blocks)
//   in:     16 * blocks units of 4 bytes (YUYV or UYVY)
//   out:    16 * blocks units of RGB565 (4 bytes) or 32-bit pixels (8 bytes)
//   blocks: at least 1
//
// v0 = 180, v1 = 136, v2 = 226: the gathered constants of the red, green and
// blue sums (see csc_neon.cpp). Loaded units: v16..v19 = bytes 0..3.

    .text

// The chroma terms from U and V: afterwards v3 = red's p, v4 = red's n,
// v5 = green's p, v6 = green's n, v7 = blue's p, \u = blue's n; \v and
// v20..v23 are free.
.macro terms u, v
    ushr    v20.16b, \v\().16b, #3
    usra    v20.16b, \v\().16b, #5      // V3 + V5
    mov     v21.16b, v20.16b
    usra    v20.16b, \v\().16b, #2      // sr
    usra    v21.16b, \v\().16b, #1
    usra    v21.16b, \v\().16b, #4      // gv
    ushr    v22.16b, \u\().16b, #2
    mov     v23.16b, v22.16b
    usra    v22.16b, \u\().16b, #4
    usra    v22.16b, \u\().16b, #5      // gu
    usra    v23.16b, \u\().16b, #1
    usra    v23.16b, \u\().16b, #6      // sb
    sub     v20.16b, v0.16b, v20.16b    // kr
    sub     v22.16b, v1.16b, v22.16b    // kg
    sub     v23.16b, v2.16b, v23.16b    // kb
    uqsub   v3.16b, \v\().16b, v20.16b
    uqsub   v4.16b, v20.16b, \v\().16b
    uqsub   v5.16b, v22.16b, v21.16b
    uqsub   v6.16b, v21.16b, v22.16b
    uqsub   v7.16b, \u\().16b, v23.16b
    uqsub   \u\().16b, v23.16b, \u\().16b
.endm

// The saturated channels of the pixels of luma \y: red into \r, green
// into \g, blue into \y itself; \bn holds blue's n.
.macro channels y, r, g, bn
    uqadd   \r\().16b, \y\().16b, v3.16b
    uqsub   \r\().16b, \r\().16b, v4.16b
    uqadd   \g\().16b, \y\().16b, v5.16b
    uqsub   \g\().16b, \g\().16b, v6.16b
    uqadd   \y\().16b, \y\().16b, v7.16b
    uqsub   \y\().16b, \y\().16b, \bn\().16b
.endm

.macro entry name
    .global \name
    .hidden \name
    .type \name, %function
    .p2align 4
\name:
    movi    v0.16b, #180
    movi    v1.16b, #136
    movi    v2.16b, #226
.endm

// name, luma 0, U, luma 1, V
.macro rgb565 name, y0, u, y1, v
    entry   \name
1:
    ld4     {v16.16b-v19.16b}, [x0], #64
    terms   \u, \v
    channels \y0, v25, \v, \u
    shl     v24.16b, \v\().16b, #3
    sri     v24.16b, \y0\().16b, #3     // green's low 3 bits, blue's top 5
    sri     v25.16b, \v\().16b, #5      // red's top 5 bits, green's high 3
    channels \y1, v27, v28, \u
    shl     v26.16b, v28.16b, #3
    sri     v26.16b, \y1\().16b, #3
    sri     v27.16b, v28.16b, #5
    st4     {v24.16b-v27.16b}, [x1], #64
    subs    x2, x2, #1
    b.ne    1b
    ret
    .size \name, . - \name
.endm

// name, luma 0, U, luma 1, V, and which of red and blue comes first in
// memory (0: blue, XRGB8888; 1: red, XBGR8888). The pixels of luma 0 and
// luma 1 alternate: zips put them in order, sixteen pixels to a store.
.macro xrgb name, y0, u, y1, v, red_first
    entry   \name
    movi    v27.16b, #255
    movi    v31.16b, #255
1:
    ld4     {v16.16b-v19.16b}, [x0], #64
    terms   \u, \v
    channels \y0, v20, v21, \u
    channels \y1, v22, v23, \u
.if \red_first
    zip1    v24.16b, v20.16b, v22.16b
    zip2    v28.16b, v20.16b, v22.16b
    zip1    v26.16b, \y0\().16b, \y1\().16b
    zip2    v30.16b, \y0\().16b, \y1\().16b
.else
    zip1    v24.16b, \y0\().16b, \y1\().16b
    zip2    v28.16b, \y0\().16b, \y1\().16b
    zip1    v26.16b, v20.16b, v22.16b
    zip2    v30.16b, v20.16b, v22.16b
.endif
    zip1    v25.16b, v21.16b, v23.16b
    zip2    v29.16b, v21.16b, v23.16b
    st4     {v24.16b-v27.16b}, [x1], #64
    st4     {v28.16b-v31.16b}, [x1], #64
    subs    x2, x2, #1
    b.ne    1b
    ret
    .size \name, . - \name
.endm

    rgb565  lumograb_neon_yuyv_rgb565, v16, v17, v18, v19
    rgb565  lumograb_neon_uyvy_rgb565, v17, v16, v19, v18
    xrgb    lumograb_neon_yuyv_xrgb, v16, v17, v18, v19, 0
    xrgb    lumograb_neon_uyvy_xrgb, v17, v16, v19, v18, 0
    xrgb    lumograb_neon_yuyv_xbgr, v16, v17, v18, v19, 1
    xrgb    lumograb_neon_uyvy_xbgr, v17, v16, v19, v18, 1
// YVYU and VYUY: the same loops with U and V trading places.
    rgb565  lumograb_neon_yvyu_rgb565, v16, v19, v18, v17
    rgb565  lumograb_neon_vyuy_rgb565, v17, v18, v19, v16
    xrgb    lumograb_neon_yvyu_xrgb, v16, v19, v18, v17, 0
    xrgb    lumograb_neon_vyuy_xrgb, v17, v18, v19, v16, 0
    xrgb    lumograb_neon_yvyu_xbgr, v16, v19, v18, v17, 1
    xrgb    lumograb_neon_vyuy_xbgr, v17, v18, v19, v16, 1

// ---- NV12 and NV21 into RGB565: two luma rows over one chroma row ----
//
// void f(const unsigned char *y0, const unsigned char *y1,
//        const unsigned char *uv, unsigned char *out0, unsigned char *out1,
//        size_t blocks)
//   sixteen pixel pairs of each row a block, at least one block; any
//   alignment. y1 and out1 may be y0 and out0.
// The terms of the sixteen chroma pairs are taken once for both rows; v18,
// v19 = the loaded even and odd luma of a row.
.macro nv565_row y, out, bn
    ld2     {v18.16b, v19.16b}, [\y], #32
    channels v18, v25, v28, \bn
    shl     v24.16b, v28.16b, #3
    sri     v24.16b, v18.16b, #3
    sri     v25.16b, v28.16b, #5
    channels v19, v27, v28, \bn
    shl     v26.16b, v28.16b, #3
    sri     v26.16b, v19.16b, #3
    sri     v27.16b, v28.16b, #5
    st4     {v24.16b-v27.16b}, [\out], #64
.endm

// name, first and second chroma byte's register as U and V (v16, v17)
.macro nv565 name, u, v
    entry   \name
1:
    ld2     {v16.16b, v17.16b}, [x2], #32
    terms   \u, \v
    nv565_row x0, x3, \u
    nv565_row x1, x4, \u
    subs    x5, x5, #1
    b.ne    1b
    ret
    .size \name, . - \name
.endm

    nv565   lumograb_neon_nv12_rgb565, v16, v17
    nv565   lumograb_neon_nv21_rgb565, v17, v16

// ---- Grey: thirty-two pixels a block, at least one block ----
//
// void f(const unsigned char *in, unsigned char *out, size_t blocks)
// RGB565: each half block is loaded into the register of its high bytes,
// which the low bytes are made from and which then takes its own in place.
    .global lumograb_neon_grey_rgb565
    .hidden lumograb_neon_grey_rgb565
    .type lumograb_neon_grey_rgb565, %function
    .p2align 4
lumograb_neon_grey_rgb565:
1:
    ld1     {v17.16b}, [x0], #16
    ld1     {v19.16b}, [x0], #16
    shl     v16.16b, v17.16b, #3
    shl     v18.16b, v19.16b, #3
    sri     v16.16b, v17.16b, #3        // green's bits 4..2 over blue's top 5
    sri     v18.16b, v19.16b, #3
    sri     v17.16b, v17.16b, #5        // red's top 5 over green's top 3
    sri     v19.16b, v19.16b, #5
    st2     {v16.16b, v17.16b}, [x1], #32
    st2     {v18.16b, v19.16b}, [x1], #32
    subs    x2, x2, #1
    b.ne    1b
    ret
    .size lumograb_neon_grey_rgb565, . - lumograb_neon_grey_rgb565

// Both 32-bit layouts: the sample three times and 255.
    .global lumograb_neon_grey_x888
    .hidden lumograb_neon_grey_x888
    .type lumograb_neon_grey_x888, %function
    .p2align 4
lumograb_neon_grey_x888:
    movi    v19.16b, #255
    movi    v23.16b, #255
1:
    ld1     {v16.16b}, [x0], #16
    ld1     {v20.16b}, [x0], #16
    mov     v17.16b, v16.16b
    mov     v18.16b, v16.16b
    mov     v21.16b, v20.16b
    mov     v22.16b, v20.16b
    st4     {v16.16b-v19.16b}, [x1], #64
    st4     {v20.16b-v23.16b}, [x1], #64
    subs    x2, x2, #1
    b.ne    1b
    ret
    .size lumograb_neon_grey_x888, . - lumograb_neon_grey_x888

    .section .note.GNU-stack, "", %progbits
