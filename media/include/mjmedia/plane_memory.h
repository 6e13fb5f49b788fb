// SPDX-License-Identifier: BSD-2-Clause
// Memory for decoded planes. A frame's header can claim a buffer far larger
// than its bytes could ever fill (665 bytes claiming 16000x16000, 384 MB), so
// the buffer is never zero-filled: large ones are fresh anonymous mappings,
// whose pages cost nothing until the library writes them, and the library
// writes every byte of the buffer when it reports DEC_OK. A pool hands
// released mappings to the next picture of the same size (decoding threads
// allocate, the writing thread frees) and keeps mappings in use plus kept
// within a byte limit, so freed memory goes back to the system instead of
// piling up in each thread's malloc arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace mjmedia {

class plane_pool;

// `limit` (the bound on bytes in flight): mappings in use and kept for reuse
// stay within it plus two pictures (the frame the budget always lets through
// and the last good picture, which it does not count); buffers in use are
// never refused for it, kept ones go back to the system first.
std::shared_ptr<plane_pool> make_plane_pool(uint64_t limit);

struct plane_pool_stats {
    uint64_t mapped = 0;      // mappings made
    uint64_t reused = 0;      // buffers served from the pool
    uint64_t kept_bytes = 0;  // held for reuse now
};
plane_pool_stats pool_stats(const plane_pool& pool);

// Buffers at least this large are mappings of their own; below, malloc's
// arenas are cheap and small.
inline constexpr size_t mapped_plane_bytes = 256 * 1024;

// A picture's bytes: a vector of uint8_t for what the front ends need, whose
// decoder-facing resize leaves new bytes uninitialised, in constant time.
class plane_bytes {
public:
    plane_bytes() = default;
    explicit plane_bytes(std::shared_ptr<plane_pool> pool) : pool_(std::move(pool)) {}
    ~plane_bytes() { release(); }
    plane_bytes(plane_bytes&& other) noexcept;
    plane_bytes& operator=(plane_bytes&& other) noexcept;
    plane_bytes(const plane_bytes& other);
    plane_bytes& operator=(const plane_bytes& other);

    // `n` bytes whose content is undefined until written (throws
    // std::bad_alloc); what was there is dropped.
    void resize_uninitialised(size_t n);
    // As std::vector: bytes kept, new ones set to `value`.
    void resize(size_t n, uint8_t value = 0);
    void assign(size_t n, uint8_t value);

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    uint8_t& operator[](size_t i) { return data_[i]; }
    const uint8_t& operator[](size_t i) const { return data_[i]; }
    uint8_t* begin() { return data_; }
    uint8_t* end() { return data_ + size_; }
    const uint8_t* begin() const { return data_; }
    const uint8_t* end() const { return data_ + size_; }
    uint8_t& back() { return data_[size_ - 1]; }

private:
    void release() noexcept;
    // Storage for `n` bytes, the first `keep` of the old ones copied.
    void reallocate(size_t n, size_t keep);
    std::shared_ptr<plane_pool> pool_;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace mjmedia
