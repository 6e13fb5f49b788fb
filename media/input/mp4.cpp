// SPDX-License-Identifier: BSD-2-Clause
// QuickTime and MP4: the Motion-JPEG video track's samples, located by its
// sample table (stsz/stz2 sizes, stco/co64 chunk offsets, stsc samples per
// chunk) or, in a fragmented file, by the track runs of each movie fragment.
// Every sample is one whole JPEG frame; nothing outside the track's samples
// is read as a frame (audio, cover art, other tracks).
//
// Work and memory are bounded by the input: the tables are walked in place
// in the copied header (no array sized by a count field), samples must move
// forward through the file without overlapping, and the walk ends at the
// first sample that starts past the end of the input.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "input/mp4_boxes.h"

namespace mjtool {
namespace input {

namespace {

class mp4_reader final : public frame_reader {
public:
    mp4_reader(byte_input& in, uint64_t limit);
    bool next(frame_packet& out) override;
    uint64_t seek_to(uint64_t index) override;

private:
    // The next frame's place and times, without reading it; false at the end.
    bool locate(frame_packet& out, uint64_t& offset, uint64_t& size);
    bool next_sample(uint64_t& offset, uint64_t& size, frame_packet& out);
    void run_times(const track_run& r, frame_packet& out);
    bool next_fragment();
    void fragment_rate();
    bool read_box_header(uint64_t& size, uint32_t& type, size_t& header);
    bool read_header_box(uint64_t payload, std::vector<uint8_t>& out, const char* what);

    byte_input& in_;
    uint64_t limit_;
    std::vector<uint8_t> moov_;  // the tables are views into it
    mp4_track track_;
    sample_cursor cursor_;
    time_cursor times_;
    uint64_t fragment_dts_ = 0;  // decode time of the next fragment sample
    bool fragment_times_ = true; // false once they no longer fit
    bool fragmented_ = false;  // reading movie fragments now
    // Fragments: the current moof, its runs, and the walk over them.
    std::vector<uint8_t> moof_;
    std::vector<track_run> runs_;
    size_t run_ = 0;
    uint64_t run_sample_ = 0, run_at_ = 0;
    uint64_t next_box_ = 0;     // input offset of the next top-level box
    uint64_t frames_ = 0;
    uint64_t previous_end_ = 0; // samples move forward and never overlap
    bool warned_overlap_ = false;
    uint64_t empty_ = 0;
    bool ended_ = false;  // the end was met: the walk would go on past it
};

bool mp4_reader::read_box_header(uint64_t& size, uint32_t& type, size_t& header) {
    const size_t n = in_.fill(16);
    if (n < 8) return false;
    const uint8_t* p = in_.peek();
    size = be32(p);
    type = be32(p + 4);
    header = 8;
    if (size == 1) {
        if (n < 16) return false;
        size = be64(p + 8);
        header = 16;
    }
    if (size == 0) size = unbounded;  // to the end of the input
    return size >= header;
}

// The payload of the box whose header was just consumed, into memory.
bool mp4_reader::read_header_box(uint64_t payload, std::vector<uint8_t>& out, const char* what) {
    out.clear();
    if (payload > max_header_bytes) {
        throw input_error(std::string("the ") + what + " box of " + std::to_string(payload) +
                          " bytes exceeds the limit of " + std::to_string(max_header_bytes) + " bytes");
    }
    return in_.append_to(out, payload) == payload;
}

mp4_reader::mp4_reader(byte_input& in, uint64_t limit) : in_(in), limit_(limit) {
    info_.format = "MP4";
    bool moov_seen = false;
    bool need_moov_after_mdat = false;
    uint64_t mdat_at = 0, mdat_size = 0;
    // Top-level boxes in order, up to the media data or the first fragment.
    for (int boxes = 0; boxes < 4096; ++boxes) {
        uint64_t size = 0;
        uint32_t type = 0;
        size_t header = 0;
        const uint64_t start = in_.position();
        if (!read_box_header(size, type, header)) break;
        if (boxes == 0 && type == box("moov")) info_.format = "QuickTime";
        if (type == box("ftyp") && size >= 12 && in_.fill(12) >= 12 && be32(in_.peek() + 8) == box("qt  ")) {
            info_.format = "QuickTime";
        }
        if (type == box("moov") && size != unbounded) {
            in_.consume(header);
            if (!read_header_box(size - header, moov_, "movie header (moov)")) {
                throw input_error("the input ends inside the movie header (moov)");
            }
            moov_seen = true;
            continue;
        }
        if (type == box("mdat") || type == box("moof")) {
            if (!moov_seen) {
                need_moov_after_mdat = type == box("mdat");
                mdat_at = start;
                mdat_size = size;
            }
            fragmented_ = type == box("moof");
            next_box_ = fragmented_ || size == unbounded ? start : start + size;
            break;
        }
        if (size == unbounded) break;
        if (in_.skip(size) < size) break;
    }
    if (need_moov_after_mdat && mdat_size != unbounded) {
        // moov after the media data (FFmpeg's default): read it where the
        // input allows it. On a pipe every frame lies before the table that
        // locates it, so reading it would mean holding the whole media in
        // memory before the first frame could go out; such a file is
        // refused with the way out instead of being guessed at.
        uint64_t at = mdat_at + mdat_size;
        for (int more = 0; more < 64 && !moov_seen; ++more) {
            uint8_t h[16];
            const auto got = in_.read_at(at, h, sizeof h);
            if (!got) {
                throw input_error(info_.format + " file whose movie header (moov) follows the media "
                                  "data: a pipe cannot go back to the frames; read the file directly");
            }
            if (*got < 8) break;
            uint64_t bsize = be32(h);
            size_t bheader = 8;
            if (bsize == 1 && *got == 16) {
                bsize = be64(h + 8);
                bheader = 16;
            }
            if (bsize < bheader) break;
            if (be32(h + 4) == box("moov")) {
                const uint64_t payload = bsize - bheader;
                if (payload > max_header_bytes) {
                    throw input_error("the movie header (moov) of " + std::to_string(payload) +
                                      " bytes exceeds the limit of " + std::to_string(max_header_bytes) + " bytes");
                }
                if (!read_span(in_, at + bheader, payload, moov_) || moov_.size() != payload) {
                    throw input_error("the input ends inside the movie header (moov)");
                }
                moov_seen = true;
                break;
            }
            if (at > unbounded - bsize) break;
            at += bsize;
        }
    }
    if (!moov_seen) {
        throw input_error(info_.format + " file without a movie header (moov): its frames cannot be "
                          "located (an unfinished recording?)");
    }
    track_ = pick_track(moov_, info_.format);
    info_.codec = codec_name(track_);
    if (track_.width > 0 && track_.height > 0) {
        info_.width = static_cast<int32_t>(track_.width);
        info_.height = static_cast<int32_t>(track_.height);
    }
    info_.frame_count = track_.fragments ? 0 : std::min(track_.samples, track_.size_count);
    if (track_.constant_rate && track_.samples > 0) {
        set_rate(info_, track_.timescale, track_.first_delta);
    } else if (track_.samples > 0 && track_.duration > 0 && track_.timescale > 0) {
        // Variable timing: the mean rate, which YUV4MPEG2 can carry.
        set_rate(info_, static_cast<uint64_t>(track_.timescale) * track_.samples, track_.duration);
    }
    cursor_.t = &track_;
    times_.t = &track_;
    if (track_.timescale > 0) {
        info_.time_num = 1;
        info_.time_den = track_.timescale;
    }
    if (fragmented_ && info_.fps_den == 0) fragment_rate();
    if (info_.fps_den == 0) {
        warn("the video track gives no frame rate (its samples have no duration), so the frame rate is unknown");
    }
}

// The rate of a fragmented file: the most common sample duration of the
// first fragments (a muxer may give the first sample another length). With
// random access the first 32 fragments are looked at in place; a pipe gives
// only the first, which has to be read now, before the first frame.
void mp4_reader::fragment_rate() {
    std::vector<std::pair<uint32_t, uint64_t>> seen;  // duration, samples
    auto count = [&](const std::vector<track_run>& runs) {
        for (const track_run& r : runs) {
            for (uint64_t i = 0; i < r.count && i < 64; ++i) {
                const uint32_t d = (r.flags & trun_duration) ? be32(&r.entries[static_cast<size_t>(i * r.entry_bytes)])
                                                             : r.default_duration;
                auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& e) { return e.first == d; });
                if (it == seen.end()) seen.push_back({d, 1});
                else ++it->second;
            }
        }
    };
    if (in_.size()) {
        std::vector<uint8_t> moof;
        uint64_t at = next_box_;
        for (int boxes = 0, fragments = 0; boxes < 256 && fragments < 32; ++boxes) {
            uint8_t h[16];
            const auto got = in_.read_at(at, h, sizeof h);
            if (!got || *got < 8) break;
            uint64_t size = be32(h);
            size_t header = 8;
            if (size == 1 && *got == 16) {
                size = be64(h + 8);
                header = 16;
            }
            if (size < header || at > unbounded - size) break;
            if (size > *in_.size() - std::min(at, *in_.size())) break;  // cut: no allocation past the end
            if (be32(h + 4) == box("moof") && size - header <= (1u << 20)) {
                moof.resize(static_cast<size_t>(size - header));
                if (in_.read_at(at + header, moof.data(), moof.size()) != moof.size()) break;
                count(parse_moof(moof, at, track_));
                ++fragments;
            }
            at += size;
        }
    } else if (next_fragment()) {
        count(runs_);
    }
    const auto best = std::max_element(seen.begin(), seen.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    if (best != seen.end()) set_rate(info_, track_.timescale, best->first);
}

// Reads top-level boxes from next_box_ up to the next moof and takes its
// runs; false at the end of the input.
bool mp4_reader::next_fragment() {
    runs_.clear();
    run_ = 0;
    run_sample_ = 0;
    for (;;) {
        const uint64_t here = in_.position();
        if (next_box_ > here && in_.skip(next_box_ - here) < next_box_ - here) return false;
        if (next_box_ < here) {
            // Samples were read past the box that should come next.
            return false;
        }
        uint64_t size = 0;
        uint32_t type = 0;
        size_t header = 0;
        const uint64_t start = in_.position();
        if (!read_box_header(size, type, header)) return false;
        if (type == box("moof") && size != unbounded) {
            in_.consume(header);
            if (!read_header_box(size - header, moof_, "movie fragment (moof)")) {
                warn("input ends inside the movie fragment (moof) at offset " + std::to_string(start));
                return false;
            }
            next_box_ = start + size;
            runs_ = parse_moof(moof_, start, track_);
            if (runs_.empty()) continue;
            run_at_ = runs_[0].data_offset;
            // The samples lie in the media data that follows: enter it, so
            // that the walk goes on from its end.
            if (read_box_header(size, type, header) && type == box("mdat")) {
                in_.consume(header);
                next_box_ = size == unbounded ? unbounded : next_box_ + size;
            }
            return true;
        }
        if (size == unbounded || start > unbounded - size) return false;
        next_box_ = start + size;
    }
}

// The times of the run's sample run_sample_: a traf's tfdt sets the
// decode time, which the durations carry on across runs and fragments.
void mp4_reader::run_times(const track_run& r, frame_packet& out) {
    if (run_sample_ == 0 && r.decode_time) {
        fragment_dts_ = *r.decode_time;
        fragment_times_ = true;
    }
    const uint8_t* e = r.entries.data() + static_cast<size_t>(run_sample_ * r.entry_bytes);
    const uint32_t duration = (r.flags & trun_duration) ? be32(e) : r.default_duration;
    int64_t offset = 0;
    if (r.flags & trun_cto) {
        const size_t at = ((r.flags & trun_duration) ? 4 : 0) + ((r.flags & trun_size) ? 4 : 0) +
                          ((r.flags & trun_flags) ? 4 : 0);
        offset = static_cast<int32_t>(be32(e + at));
    }
    if (fragment_dts_ > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - duration) {
        fragment_times_ = false;
    }
    if (info_.time_den == 0 || !fragment_times_) return;
    out.pts = static_cast<int64_t>(fragment_dts_) + offset;
    out.duration = duration;
    fragment_dts_ += duration;
}

bool mp4_reader::next_sample(uint64_t& offset, uint64_t& size, frame_packet& out) {
    out.pts.reset();
    out.duration.reset();
    if (!fragmented_) {
        if (cursor_.next(offset, size)) {
            int64_t pts = 0, duration = 0;
            if (info_.time_den != 0 && times_.next(pts, duration)) {
                out.pts = pts;
                out.duration = duration;
            }
            return true;
        }
        // The fragments that follow the samples of the movie header; their
        // times go on from the header's unless a tfdt says otherwise.
        if (!track_.fragments) return false;
        fragmented_ = true;
        fragment_dts_ = times_.dts;
    }
    for (;;) {
        if (run_ < runs_.size()) {
            const track_run& r = runs_[run_];
            if (run_sample_ < r.count) {
                size = r.default_size;
                if (r.flags & trun_size) {
                    const size_t at = static_cast<size_t>(run_sample_ * r.entry_bytes) +
                                      ((r.flags & trun_duration) ? 4 : 0);
                    size = be32(&r.entries[at]);
                } else if (size == 0) {
                    // Every sample of the run is empty: nothing to read, but
                    // they take their time.
                    if (r.entry_bytes == 0) {
                        // The count is unbounded by the box here: one step.
                        uint64_t spent = 0;
                        if (__builtin_mul_overflow(r.count - run_sample_, uint64_t{r.default_duration}, &spent) ||
                            __builtin_add_overflow(fragment_dts_, spent, &fragment_dts_)) {
                            fragment_times_ = false;
                        }
                        run_sample_ = r.count;
                    }
                    for (; run_sample_ < r.count; ++run_sample_) run_times(r, out);
                    out.pts.reset();
                    out.duration.reset();
                    continue;
                }
                offset = run_at_;
                run_at_ += size;
                run_times(r, out);
                ++run_sample_;
                return true;
            }
            ++run_;
            run_sample_ = 0;
            if (run_ < runs_.size()) run_at_ = runs_[run_].data_offset;
            continue;
        }
        if (!next_fragment()) return false;
    }
}

bool mp4_reader::locate(frame_packet& out, uint64_t& offset, uint64_t& size) {
    for (;;) {
        if (!next_sample(offset, size, out)) return false;
        const uint64_t index = frames_;
        if (size == 0) {
            ++empty_;
            if (empty_ == 1) warn("empty samples in the video track are passed over");
            continue;
        }
        if (offset < previous_end_) {
            // Samples of one track never share bytes in a file a muxer wrote;
            // reading them again would let a small table cost any amount.
            if (!warned_overlap_) {
                warned_overlap_ = true;
                warn("sample " + std::to_string(index) + " at offset " + std::to_string(offset) +
                     " overlaps the samples before it; the rest of its chunk is passed over");
            }
            if (!fragmented_) cursor_.drop_chunk();
            else if (run_ < runs_.size()) run_sample_ = runs_[run_].count;
            continue;
        }
        if (const auto total = in_.size(); total && offset >= *total) {
            warn("the input ends before sample " + std::to_string(index) + " (offset " +
                 std::to_string(offset) + ")");
            return false;
        }
        previous_end_ = offset + size;
        ++frames_;
        return true;
    }
}

uint64_t mp4_reader::seek_to(uint64_t index) {
    // The tables say where every sample lies: the walk reads no frame (a
    // fragmented file's moof boxes only). It moves the reading position as
    // reading the samples would, since where a fragment is looked for
    // depends on it; on files that is a seek.
    frame_packet passed;
    uint64_t offset = 0, size = 0;
    while (frames_ < index) {
        if (!locate(passed, offset, size)) {
            ended_ = true;  // the walk may go on past where reading stops
            break;
        }
        const uint64_t here = in_.position();
        if (size > limit_ || offset < here) continue;
        if (in_.skip(offset - here) < offset - here) {
            warn("the input ends before sample " + std::to_string(frames_ - 1) + " (offset " +
                 std::to_string(offset) + ")");
            ended_ = true;
            return --frames_;
        }
        in_.skip(size);
    }
    return frames_;
}

bool mp4_reader::next(frame_packet& out) {
    out.data.clear();
    out.truncated = out.repeat = false;
    out.problem.clear();
    uint64_t offset = 0, size = 0;
    if (ended_ || !locate(out, offset, size)) {
        ended_ = true;
        return false;
    }
    const uint64_t index = frames_ - 1;
    out.offset = offset;
    out.declared = size;
    if (size > limit_) {
        out.problem = "sample of " + std::to_string(size) + " bytes exceeds the frame limit of " +
                      std::to_string(limit_) + " bytes";
        return true;
    }
    const auto got = read_span(in_, offset, size, out.data);
    if (!got) {
        out.problem = "sample lies behind the reading position, which a pipe cannot go back "
                      "to; read the file directly";
        return true;
    }
    if (*got == 0) {
        warn("the input ends before sample " + std::to_string(index) + " (offset " +
             std::to_string(offset) + ")");
        ended_ = true;
        return false;
    }
    if (*got < size) {
        out.truncated = true;
        warn("frame " + std::to_string(index) + " at offset " + std::to_string(offset) + " has " +
             std::to_string(*got) + " of its " + std::to_string(size) + " bytes");
    }
    return true;
}

}  // namespace

bool is_top_level_box(uint32_t type) {
    switch (type) {
        case box("ftyp"): case box("moov"): case box("mdat"): case box("wide"):
        case box("free"): case box("skip"): case box("pnot"): case box("uuid"):
        case box("styp"):
            return true;
        default:
            return false;
    }
}

int probe_mp4(std::span<const uint8_t> head) {
    // A box header: size, then a type that starts QuickTime and MP4 files.
    // A frame whose bytes happen to read so is the stream reader's, which
    // scores its SOI higher.
    return head.size() >= 8 && is_top_level_box(be32(head.data() + 4)) ? probe_likely : 0;
}

}  // namespace input

std::unique_ptr<frame_reader> open_mp4(byte_input& in, uint64_t frame_limit) {
    return std::make_unique<input::mp4_reader>(in, frame_limit);
}

}  // namespace mjtool
