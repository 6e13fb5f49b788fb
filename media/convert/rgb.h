// SPDX-License-Identifier: BSD-2-Clause
// I420 (limited range, BT.601) to packed RGB, 3 bytes a pixel: the one
// converter of the front ends (the tool's PNG writer, the Python module).
// Chroma is upsampled by a triangle filter, as JPEG sites it (between luma
// samples): each output sample takes 3/4 of the nearer chroma sample and 1/4
// of the farther one across, and likewise down; edges repeat the last
// sample that belongs to the picture, so MCU padding never leaks in.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mjmedia {

// The planes an RGB picture of width x height is made from: luma rows of
// `width` samples, chroma rows of (width + 1) / 2 samples, (height + 1) / 2
// of them; rows `y_stride` and `chroma_stride` bytes apart.
struct i420_planes {
    const uint8_t* y = nullptr;
    const uint8_t* u = nullptr;
    const uint8_t* v = nullptr;
    size_t y_stride = 0;
    size_t chroma_stride = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// int16_t values of scratch that convert_rgb_rows needs for a row of `width`.
size_t rgb_scratch_count(int32_t width);

// RGB rows [first, first + count) of the picture, row first + k at
// out + k * out_stride (width * 3 bytes each). Reads only the samples that
// belong to the picture. Takes the fastest kernel this processor runs; every
// kernel gives the scalar kernel's bytes.
void convert_rgb_rows(const i420_planes& p, int32_t first, int32_t count, int16_t* scratch,
                      uint8_t* out, size_t out_stride);

}  // namespace mjmedia
