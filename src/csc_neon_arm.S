@ The block loops of the NEON pair kernels on 32-bit ARM, scheduled by hand:
@ sixteen units (32 pixels) an iteration, every constant held in a register
@ for the whole loop, every result computed into the register the
@ interleaving store takes it from, so the loop is its loads, arithmetic and
@ stores and nothing else. The arithmetic is that of csc_neon.cpp, step for
@ step; the tests hold both to the scalar reference.
@
@ void f(const unsigned char *in, unsigned char *out, size_t blocks)
@   in:     16 * blocks units of 4 bytes (YUYV or UYVY)
@   out:    16 * blocks units of RGB565 (4 bytes) or 32-bit pixels (8 bytes)
@   blocks: at least 1
@ The _a32 entries take in and out 32-byte aligned and tell the memory
@ system so (the :256 hints); the others take any address.
@
@ Registers for the whole loop: q0 = 180, q1 = 136, q2 = 226 (the gathered
@ constants of the red, green and blue sums), and for the 32-bit layouts
@ q7 = q15 = 255, the unused byte. Loaded units: q8..q11 = bytes 0..3.

    .syntax unified
    .arch armv7-a
    .fpu neon
    .thumb
    .text

@ The chroma terms from U and V (see csc_neon.cpp): afterwards
@ q3 = red's p, q4 = red's n, q5 = green's p, q6 = green's n, q7 = blue's p,
@ \u = blue's n; \v and q12..q15 are free.
.macro terms565 u, v
    vshr.u8     q12, \v, #3
    vsra.u8     q12, \v, #5         @ V3 + V5
    vmov        q13, q12
    vsra.u8     q12, \v, #2         @ sr
    vsra.u8     q13, \v, #1
    vsra.u8     q13, \v, #4         @ gv
    vshr.u8     q14, \u, #2
    vmov        q15, q14
    vsra.u8     q14, \u, #4
    vsra.u8     q14, \u, #5         @ gu
    vsra.u8     q15, \u, #1
    vsra.u8     q15, \u, #6         @ sb
    vsub.i8     q12, q0, q12        @ kr
    vsub.i8     q14, q1, q14        @ kg
    vsub.i8     q15, q2, q15        @ kb
    vqsub.u8    q3, \v, q12
    vqsub.u8    q4, q12, \v
    vqsub.u8    q5, q14, q13
    vqsub.u8    q6, q13, q14
    vqsub.u8    q7, \u, q15
    vqsub.u8    \u, q15, \u
.endm

@ The RGB565 bytes of the pixels of luma \y (clobbered) into \lo and \hi,
@ with \t as scratch and \bn holding blue's n.
.macro pix565 y, lo, hi, t, bn
    vqadd.u8    \hi, \y, q3
    vqsub.u8    \hi, \hi, q4        @ red
    vqadd.u8    \t, \y, q5
    vqsub.u8    \t, \t, q6          @ green
    vqadd.u8    \y, \y, q7
    vqsub.u8    \y, \y, \bn         @ blue
    vshl.i8     \lo, \t, #3
    vsri.8      \lo, \y, #3         @ green's low 3 bits, blue's top 5
    vsri.8      \hi, \t, #5         @ red's top 5 bits, green's high 3
.endm

@ name, luma 0, U, luma 1, V, alignment hint
.macro rgb565 name, y0, u, y1, v, al
    .align 2
    .global \name
    .hidden \name
    .type \name, %function
    .thumb_func
\name:
    vpush       {d8-d15}
    vmov.i8     q0, #180
    vmov.i8     q1, #136
    vmov.i8     q2, #226
1:
    vld4.8      {d16, d18, d20, d22}, [r0\al]!
    vld4.8      {d17, d19, d21, d23}, [r0\al]!
    terms565    \u, \v
    pix565      \y0, q12, q13, \v, \u
    pix565      \y1, q14, q15, \v, \u
    vst4.8      {d24, d26, d28, d30}, [r1\al]!
    vst4.8      {d25, d27, d29, d31}, [r1\al]!
    subs        r2, r2, #1
    bne         1b
    vpop        {d8-d15}
    bx          lr
    .size \name, . - \name
.endm

@ The terms for the 32-bit layouts, left where the pixels need them:
@ red's p in \rp (q12 or q14), blue's p in \bp (the other), green's p in
@ q13; red's n in q3, green's n in \v, blue's n in \u. q4..q6 are free.
.macro terms32 u, v, rp, bp
    vshr.u8     q12, \v, #3
    vsra.u8     q12, \v, #5         @ V3 + V5
    vmov        q13, q12
    vsra.u8     q12, \v, #2         @ sr
    vsra.u8     q13, \v, #1
    vsra.u8     q13, \v, #4         @ gv
    vshr.u8     q4, \u, #2
    vmov        q5, q4
    vsra.u8     q4, \u, #4
    vsra.u8     q4, \u, #5          @ gu
    vsra.u8     q5, \u, #1
    vsra.u8     q5, \u, #6          @ sb
    vsub.i8     q12, q0, q12        @ kr
    vsub.i8     q4, q1, q4          @ kg
    vsub.i8     q5, q2, q5          @ kb
    vqsub.u8    q3, q12, \v         @ red's n first: \rp may be q12
    vqsub.u8    \rp, \v, q12
    vqsub.u8    \v, q13, q4
    vqsub.u8    q13, q4, q13
    vqsub.u8    \bp, \u, q5
    vqsub.u8    \u, q5, \u
.endm

@ name, luma 0, U, luma 1, V, red's p (q14 for XRGB, q12 for XBGR), blue's
@ p, luma-0 red (q6 or q4), luma-0 blue, alignment hint. Pixels of luma 0
@ go to q4..q6, those of luma 1 are made in place of the terms in q12..q14;
@ zipping the two gives the 32 pixels in order, byte planes q4..q7 for the
@ first sixteen and q12..q15 for the rest.
.macro xrgb name, y0, u, y1, v, rp, bp, r0, b0, al
    .align 2
    .global \name
    .hidden \name
    .type \name, %function
    .thumb_func
\name:
    vpush       {d8-d15}
    vmov.i8     q0, #180
    vmov.i8     q1, #136
    vmov.i8     q2, #226
    vmov.i8     q7, #255
    vmov.i8     q15, #255
1:
    vld4.8      {d16, d18, d20, d22}, [r0\al]!
    vld4.8      {d17, d19, d21, d23}, [r0\al]!
    terms32     \u, \v, \rp, \bp
    vqadd.u8    \r0, \y0, \rp
    vqsub.u8    \r0, \r0, q3
    vqadd.u8    q5, \y0, q13
    vqsub.u8    q5, q5, \v
    vqadd.u8    \b0, \y0, \bp
    vqsub.u8    \b0, \b0, \u
    vqadd.u8    \rp, \y1, \rp
    vqsub.u8    \rp, \rp, q3
    vqadd.u8    q13, \y1, q13
    vqsub.u8    q13, q13, \v
    vqadd.u8    \bp, \y1, \bp
    vqsub.u8    \bp, \bp, \u
    vzip.8      q4, q12
    vzip.8      q5, q13
    vzip.8      q6, q14
    vst4.8      {d8, d10, d12, d14}, [r1\al]!
    vst4.8      {d9, d11, d13, d15}, [r1\al]!
    vst4.8      {d24, d26, d28, d30}, [r1\al]!
    vst4.8      {d25, d27, d29, d31}, [r1\al]!
    subs        r2, r2, #1
    bne         1b
    vpop        {d8-d15}
    bx          lr
    .size \name, . - \name
.endm

    rgb565  lumograb_neon_yuyv_rgb565, q8, q9, q10, q11, ""
    rgb565  lumograb_neon_yuyv_rgb565_a32, q8, q9, q10, q11, ":256"
    rgb565  lumograb_neon_uyvy_rgb565, q9, q8, q11, q10, ""
    rgb565  lumograb_neon_uyvy_rgb565_a32, q9, q8, q11, q10, ":256"
    xrgb    lumograb_neon_yuyv_xrgb, q8, q9, q10, q11, q14, q12, q6, q4, ""
    xrgb    lumograb_neon_yuyv_xrgb_a32, q8, q9, q10, q11, q14, q12, q6, q4, ":256"
    xrgb    lumograb_neon_uyvy_xrgb, q9, q8, q11, q10, q14, q12, q6, q4, ""
    xrgb    lumograb_neon_uyvy_xrgb_a32, q9, q8, q11, q10, q14, q12, q6, q4, ":256"
    xrgb    lumograb_neon_yuyv_xbgr, q8, q9, q10, q11, q12, q14, q4, q6, ""
    xrgb    lumograb_neon_yuyv_xbgr_a32, q8, q9, q10, q11, q12, q14, q4, q6, ":256"
    xrgb    lumograb_neon_uyvy_xbgr, q9, q8, q11, q10, q12, q14, q4, q6, ""
    xrgb    lumograb_neon_uyvy_xbgr_a32, q9, q8, q11, q10, q12, q14, q4, q6, ":256"
@ YVYU and VYUY: the same loops with U and V trading places.
    rgb565  lumograb_neon_yvyu_rgb565, q8, q11, q10, q9, ""
    rgb565  lumograb_neon_yvyu_rgb565_a32, q8, q11, q10, q9, ":256"
    rgb565  lumograb_neon_vyuy_rgb565, q9, q10, q11, q8, ""
    rgb565  lumograb_neon_vyuy_rgb565_a32, q9, q10, q11, q8, ":256"
    xrgb    lumograb_neon_yvyu_xrgb, q8, q11, q10, q9, q14, q12, q6, q4, ""
    xrgb    lumograb_neon_yvyu_xrgb_a32, q8, q11, q10, q9, q14, q12, q6, q4, ":256"
    xrgb    lumograb_neon_vyuy_xrgb, q9, q10, q11, q8, q14, q12, q6, q4, ""
    xrgb    lumograb_neon_vyuy_xrgb_a32, q9, q10, q11, q8, q14, q12, q6, q4, ":256"
    xrgb    lumograb_neon_yvyu_xbgr, q8, q11, q10, q9, q12, q14, q4, q6, ""
    xrgb    lumograb_neon_yvyu_xbgr_a32, q8, q11, q10, q9, q12, q14, q4, q6, ":256"
    xrgb    lumograb_neon_vyuy_xbgr, q9, q10, q11, q8, q12, q14, q4, q6, ""
    xrgb    lumograb_neon_vyuy_xbgr_a32, q9, q10, q11, q8, q12, q14, q4, q6, ":256"

@ ---- NV12 and NV21 into RGB565: two luma rows over one chroma row ----
@
@ void f(const unsigned char *y0, const unsigned char *y1,
@        const unsigned char *uv, unsigned char *out0, unsigned char *out1,
@        size_t blocks)
@   sixteen pixel pairs of each row a block, at least one block; any
@   alignment. y1 and out1 may be y0 and out0.
@ The terms of the sixteen chroma pairs are taken once for both rows: q8, q9
@ = the loaded first and second chroma bytes, q10, q11 = the loaded even and
@ odd luma of a row, q12..q15 the four byte planes the store interleaves.
.macro nv565 name, u, v
    .align 2
    .global \name
    .hidden \name
    .type \name, %function
    .thumb_func
\name:
    push        {r4, r5}
    ldr         r4, [sp, #8]        @ out1
    ldr         r5, [sp, #12]       @ blocks
    vpush       {d8-d15}
    vmov.i8     q0, #180
    vmov.i8     q1, #136
    vmov.i8     q2, #226
1:
    vld2.8      {d16-d19}, [r2]!
    terms565    \u, \v
    vld2.8      {d20-d23}, [r0]!
    pix565      q10, q12, q13, \v, \u
    pix565      q11, q14, q15, \v, \u
    vst4.8      {d24, d26, d28, d30}, [r3]!
    vst4.8      {d25, d27, d29, d31}, [r3]!
    vld2.8      {d20-d23}, [r1]!
    pix565      q10, q12, q13, \v, \u
    pix565      q11, q14, q15, \v, \u
    vst4.8      {d24, d26, d28, d30}, [r4]!
    vst4.8      {d25, d27, d29, d31}, [r4]!
    subs        r5, r5, #1
    bne         1b
    vpop        {d8-d15}
    pop         {r4, r5}
    bx          lr
    .size \name, . - \name
.endm

    nv565   lumograb_neon_nv12_rgb565, q8, q9
    nv565   lumograb_neon_nv21_rgb565, q9, q8

@ ---- Grey: thirty-two pixels a block, at least one block ----
@
@ void f(const unsigned char *in, unsigned char *out, size_t blocks)
@ RGB565: each half block is loaded into the register of its high bytes,
@ which the low bytes are made from and which then takes its own in place.
    .align 2
    .global lumograb_neon_grey_rgb565
    .hidden lumograb_neon_grey_rgb565
    .type lumograb_neon_grey_rgb565, %function
    .thumb_func
lumograb_neon_grey_rgb565:
1:
    vld1.8      {d18-d19}, [r0]!
    vld1.8      {d22-d23}, [r0]!
    vshl.i8     q8, q9, #3
    vshl.i8     q10, q11, #3
    vsri.8      q8, q9, #3          @ green's bits 4..2 over blue's top 5
    vsri.8      q10, q11, #3
    vsri.8      q9, q9, #5          @ red's top 5 over green's top 3
    vsri.8      q11, q11, #5
    vst2.8      {d16-d19}, [r1]!
    vst2.8      {d20-d23}, [r1]!
    subs        r2, r2, #1
    bne         1b
    bx          lr
    .size lumograb_neon_grey_rgb565, . - lumograb_neon_grey_rgb565

@ Both 32-bit layouts: the sample three times and 255.
    .align 2
    .global lumograb_neon_grey_x888
    .hidden lumograb_neon_grey_x888
    .type lumograb_neon_grey_x888, %function
    .thumb_func
lumograb_neon_grey_x888:
    vmov.i8     q11, #255
    vmov.i8     q15, #255
1:
    vld1.8      {d16-d17}, [r0]!
    vld1.8      {d24-d25}, [r0]!
    vmov        q9, q8
    vmov        q10, q8
    vmov        q13, q12
    vmov        q14, q12
    vst4.8      {d16, d18, d20, d22}, [r1]!
    vst4.8      {d17, d19, d21, d23}, [r1]!
    vst4.8      {d24, d26, d28, d30}, [r1]!
    vst4.8      {d25, d27, d29, d31}, [r1]!
    subs        r2, r2, #1
    bne         1b
    bx          lr
    .size lumograb_neon_grey_x888, . - lumograb_neon_grey_x888

@ ---- YUV4: sixteen pixels a block, two blocks an iteration ----
@
@ Loaded pixels: q8 = V, q9 = U, q10 = Y, q11 = the unused byte. The terms
@ as for the pairs, with q11..q14 as scratch: afterwards q3..q7 as above and
@ blue's n in q9.
.macro terms4
    vshr.u8     q12, q8, #3
    vsra.u8     q12, q8, #5         @ V3 + V5
    vmov        q13, q12
    vsra.u8     q12, q8, #2         @ sr
    vsra.u8     q13, q8, #1
    vsra.u8     q13, q8, #4         @ gv
    vshr.u8     q14, q9, #2
    vmov        q11, q14
    vsra.u8     q14, q9, #4
    vsra.u8     q14, q9, #5         @ gu
    vsra.u8     q11, q9, #1
    vsra.u8     q11, q9, #6         @ sb
    vsub.i8     q12, q0, q12        @ kr
    vsub.i8     q14, q1, q14        @ kg
    vsub.i8     q11, q2, q11        @ kb
    vqsub.u8    q3, q8, q12
    vqsub.u8    q4, q12, q8
    vqsub.u8    q5, q14, q13
    vqsub.u8    q6, q13, q14
    vqsub.u8    q7, q9, q11
    vqsub.u8    q9, q11, q9
.endm

@ One block of sixteen pixels into RGB565: low bytes in \lo (q12), high
@ in q13.
@ (\al: the loads' alignment hint; \sal: the stores', at most :128 for a
@ two-register store.)
.macro block4_565 lo, al, sal
    vld4.8      {d16, d18, d20, d22}, [r0\al]!
    vld4.8      {d17, d19, d21, d23}, [r0\al]!
    terms4
    vqadd.u8    q13, q10, q3
    vqsub.u8    q13, q13, q4        @ red
    vqadd.u8    q14, q10, q5
    vqsub.u8    q14, q14, q6        @ green
    vqadd.u8    q10, q10, q7
    vqsub.u8    q10, q10, q9        @ blue
    vshl.i8     \lo, q14, #3
    vsri.8      \lo, q10, #3
    vsri.8      q13, q14, #5
    vst2.8      {d24, d26}, [r1\sal]!
    vst2.8      {d25, d27}, [r1\sal]!
.endm

@ One block of sixteen pixels into 32 bits: the byte planes q12..q15 in
@ memory order, q15 being 255 throughout; red goes to \red (q14 for XRGB,
@ q12 for XBGR) and blue to \blue.
.macro block4_32 red, blue, al
    vld4.8      {d16, d18, d20, d22}, [r0\al]!
    vld4.8      {d17, d19, d21, d23}, [r0\al]!
    terms4
    vqadd.u8    \red, q10, q3
    vqsub.u8    \red, \red, q4
    vqadd.u8    q13, q10, q5
    vqsub.u8    q13, q13, q6        @ green
    vqadd.u8    \blue, q10, q7
    vqsub.u8    \blue, \blue, q9
    vst4.8      {d24, d26, d28, d30}, [r1\al]!
    vst4.8      {d25, d27, d29, d31}, [r1\al]!
.endm

@ Two blocks an iteration, then the odd one.
.macro yuv4_entry name
    .align 2
    .global \name
    .hidden \name
    .type \name, %function
    .thumb_func
\name:
    vpush       {d8-d15}
    vmov.i8     q0, #180
    vmov.i8     q1, #136
    vmov.i8     q2, #226
    vmov.i8     q15, #255
    lsrs        r3, r2, #1
    beq         2f
1:
.endm

.macro yuv4_exit name
2:
    tst         r2, #1
    beq         3f
.endm

.macro yuv4_done name
3:
    vpop        {d8-d15}
    bx          lr
    .size \name, . - \name
.endm

.macro yuv4_565 name, al, sal
    yuv4_entry  \name
    block4_565  q12, \al, \sal
    block4_565  q12, \al, \sal
    subs        r3, r3, #1
    bne         1b
    yuv4_exit   \name
    block4_565  q12, \al, \sal
    yuv4_done   \name
.endm

.macro yuv4_32 name, red, blue, al
    yuv4_entry  \name
    block4_32   \red, \blue, \al
    block4_32   \red, \blue, \al
    subs        r3, r3, #1
    bne         1b
    yuv4_exit   \name
    block4_32   \red, \blue, \al
    yuv4_done   \name
.endm

    yuv4_565    lumograb_neon_yuv4_rgb565, "", ""
    yuv4_565    lumograb_neon_yuv4_rgb565_a32, ":256", ":128"
    yuv4_32     lumograb_neon_yuv4_xrgb, q14, q12, ""
    yuv4_32     lumograb_neon_yuv4_xrgb_a32, q14, q12, ":256"
    yuv4_32     lumograb_neon_yuv4_xbgr, q12, q14, ""
    yuv4_32     lumograb_neon_yuv4_xbgr_a32, q12, q14, ":256"

    .section .note.GNU-stack, "", %progbits
