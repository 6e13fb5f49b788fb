// SPDX-License-Identifier: BSD-2-Clause
// Raw I420: the planes one after the other, frame after frame; the planar
// writer that YUV4MPEG2 also uses.
#include <vector>

#include "output/common.h"

namespace mjtool {

namespace output {

namespace {

// Writes pictures as I420 planes into one output, with an optional stream header before the first
// frame and an optional marker before each one, as the framing says. write() gathers a frame's
// planes in a buffer, hands them to the output and counts the frame. That count decides at the
// end, in finish() or in the destructor, whether the output is committed or discarded.
class planar_writer final : public frame_writer {
public:
    planar_writer(const writer_options& o, planar_framing framing)
        : options_(o), framing_(framing), out_(o.path, input_file(o.input)) {}
    ~planar_writer() override {
        if (finished_) return;
        // Ended by an exception: keep whole frames, as a failing frame does,
        // but not a file that failed to write.
        if (written_ > 0 && !out_.failed()) {
            // An exception leaving a destructor would end the program, so a failed commit turns
            // into a discard here.
            try {
                out_.commit();
            } catch (const std::exception&) {
                out_.discard();
            }
        }
    }
    void write(const picture& p, uint64_t) override {
        // The header states the picture size, which is known only once the first picture arrives.
        if (framing_.stream_header != nullptr && !header_written_) {
            const auto [w, h] = output_size(p);
            const std::string header = framing_.stream_header(options_, w, h);
            out_.put(header.data(), header.size());
            header_written_ = true;
        }
        if (!framing_.frame_header.empty()) {
            out_.put(framing_.frame_header.data(), framing_.frame_header.size());
        }
        // clear() keeps the capacity, so later frames of the same size need no new allocation.
        buffer_.clear();
        append_i420(p, options_.crop, buffer_);
        out_.put(buffer_.data(), buffer_.size());
        // Reached only when every put above returned: a first frame that throws leaves the count
        // at 0, and the destructor commits nothing.
        ++written_;
    }
    void finish() override {
        // Set before the commit, so that the destructor does not try again after a commit that
        // throws.
        finished_ = true;
        if (written_ > 0) {
            out_.commit();
        } else {
            out_.discard();
        }
    }
    bool fixed_geometry() const override { return true; }
    std::pair<int32_t, int32_t> output_size(const picture& p) const override {
        return options_.crop ? std::pair{p.width, p.height} : std::pair{p.aligned_width, p.aligned_height};
    }

private:
    writer_options options_;
    planar_framing framing_;
    output_file out_;
    bool header_written_ = false;
    bool finished_ = false;
    uint64_t written_ = 0;
    std::vector<uint8_t> buffer_;
};

}  // namespace

std::unique_ptr<frame_writer> make_planar_writer(const writer_options& o, planar_framing framing) {
    return std::make_unique<planar_writer>(o, framing);
}

std::unique_ptr<frame_writer> make_yuv_writer(const writer_options& o) {
    return make_planar_writer(o, planar_framing{});
}

}  // namespace output

void append_i420(const picture& p, bool crop, std::vector<uint8_t>& out) {
    const size_t aw = static_cast<size_t>(p.aligned_width);
    const size_t ah = static_cast<size_t>(p.aligned_height);
    if (!crop) {
        // Y takes aw * ah bytes, U and V a quarter of that each: 16x16 gives 256 + 64 + 64 = 384.
        out.insert(out.end(), p.planes.begin(), p.planes.begin() + static_cast<ptrdiff_t>(aw * ah * 3 / 2));
        return;
    }
    const size_t w = static_cast<size_t>(p.width), h = static_cast<size_t>(p.height);
    // Odd sizes round up, so the last column and row keep their chroma: 5x3 luma has 3x2 chroma.
    const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    out.reserve(out.size() + w * h + 2 * cw * ch);
    const uint8_t* y = p.planes.data();
    for (size_t r = 0; r < h; ++r) out.insert(out.end(), y + r * aw, y + r * aw + w);
    for (int plane = 0; plane < 2; ++plane) {
        // U starts right after the aligned Y plane and V a quarter plane later: for 32x16, at 512
        // and 640.
        const uint8_t* c = y + aw * ah + static_cast<size_t>(plane) * (aw / 2) * (ah / 2);
        for (size_t r = 0; r < ch; ++r) out.insert(out.end(), c + r * (aw / 2), c + r * (aw / 2) + cw);
    }
}

}  // namespace mjtool
