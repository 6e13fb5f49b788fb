// SPDX-License-Identifier: BSD-2-Clause
// YUV4MPEG2: the planar writer with a stream header and FRAME lines.
#include "output/common.h"

namespace mjtool {

namespace output {

namespace {

std::string stream_header(const writer_options& o, int32_t width, int32_t height) {
    return y4m_header(width, height, o.fps_num, o.fps_den);
}

}  // namespace

std::unique_ptr<frame_writer> make_y4m_writer(const writer_options& o) {
    return make_planar_writer(o, planar_framing{stream_header, "FRAME\n"});
}

}  // namespace output

std::string y4m_header(int32_t width, int32_t height, uint32_t fps_num, uint32_t fps_den) {
    // C420jpeg: chroma sited between the luma samples, as JPEG places it.
    return "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F" +
           std::to_string(fps_num) + ":" + std::to_string(fps_den) +
           " Ip A1:1 C420jpeg XCOLORRANGE=LIMITED\n";
}

}  // namespace mjtool
