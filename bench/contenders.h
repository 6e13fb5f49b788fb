// SPDX-License-Identifier: BSD-2-Clause
// Decoders that the benchmark times side by side: mjframe through its public
// API and the peers that were found at build time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bench {

// One compressed frame, held with zeroed padding after its bytes because
// FFmpeg's decoders may read up to 64 bytes past the end of a packet.
struct frame {
    std::string name;
    std::vector<uint8_t> storage;  // size + padding
    int32_t size = 0;
    int width = 0;
    int height = 0;
    bool is_422 = false;  // else 4:2:0
    bool is_444 = false;  // every component sampled alike (1x1, 2x1 or 1x2)
    bool is_grey = false;  // one component
    bool has_dht = false;  // carries Huffman tables of its own
    const uint8_t* data() const { return storage.data(); }
};

// Where a contender left its picture after a successful decode.
struct planes_view {
    const uint8_t* plane[3] = {nullptr, nullptr, nullptr};
    int stride[3] = {0, 0, 0};
    bool chroma_full_height = false;  // 4:2:2 layout: one chroma row per luma row
    bool chroma_full_width = false;   // 4:4:4 layout: one chroma column per luma column
    bool grey = false;                // no chroma planes: neutral chroma
    bool full_range = true;           // JPEG levels 0..255, else video 16..235/240
};

class contender {
public:
    virtual ~contender() = default;
    contender() = default;
    contender(const contender&) = delete;
    contender& operator=(const contender&) = delete;

    // Decodes one frame as a host would, output buffers reused across calls.
    // Returns false on any failure; error() then says what happened.
    virtual bool decode(const frame& f) = 0;
    virtual std::string error() const = 0;
    virtual planes_view output() const = 0;
};

// Contenders built into this binary, mjframe first.
std::vector<std::string> available_contenders();
// One independent instance (own handles and buffers); nullptr for an unknown
// name or when the peer could not be set up.
std::unique_ptr<contender> make_contender(const std::string& name);
// Versions of the peers, for the report header.
std::string peer_versions();

}  // namespace bench
