// SPDX-License-Identifier: BSD-2-Clause
// Memory for decoded planes. A frame's header can claim a buffer far larger
// than its bytes could ever fill (665 bytes claiming 16000x16000, 384 MB), so
// the buffer is never zero-filled: large ones are fresh anonymous mappings,
// whose pages cost nothing until the library writes them, and the library
// writes every byte of the buffer when it reports DEC_OK. A pool hands
// released mappings to the next frame of the same size (decoding threads
// allocate, the writing thread frees), and keeps mappings plus buffers in use
// within a byte limit: freed memory goes back to the system instead of
// piling up in each thread's malloc arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace mjtool {

class plane_pool;

// Buffers at least this large are mappings of their own; below, malloc's
// arenas are cheap and small.
inline constexpr size_t mapped_plane_bytes = 256 * 1024;

// Raw, uninitialised memory of at least `bytes`, from `pool` when given.
// Throws std::bad_alloc.
uint8_t* allocate_planes(plane_pool* pool, size_t bytes);
void release_planes(plane_pool* pool, uint8_t* p, size_t bytes) noexcept;

// `limit`: the most bytes of mappings, in use and kept for reuse together,
// beyond the buffers in use themselves (those are never refused).
std::shared_ptr<plane_pool> make_plane_pool(uint64_t limit);

struct plane_pool_stats {
    uint64_t mapped = 0;     // mappings made
    uint64_t reused = 0;     // buffers served from the pool
    uint64_t kept_bytes = 0; // held for reuse now
};
plane_pool_stats pool_stats(const plane_pool& pool);

// A std::allocator for bytes that leaves them uninitialised (resize() does
// not write them) and takes them from a pool when it has one.
template <class T>
struct plane_allocator {
    using value_type = T;
    // A picture moved or assigned takes its buffer's pool along, so moving
    // one never copies its bytes.
    using propagate_on_container_copy_assignment = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    std::shared_ptr<plane_pool> pool;

    plane_allocator() = default;
    explicit plane_allocator(std::shared_ptr<plane_pool> p) : pool(std::move(p)) {}
    template <class U>
    plane_allocator(const plane_allocator<U>& other) : pool(other.pool) {}

    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        return reinterpret_cast<T*>(allocate_planes(pool.get(), n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept {
        release_planes(pool.get(), reinterpret_cast<uint8_t*>(p), n * sizeof(T));
    }
    // Default-initialisation: no zero-fill.
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const plane_allocator<U>& other) const noexcept {
        return pool == other.pool;
    }
};

using plane_bytes = std::vector<uint8_t, plane_allocator<uint8_t>>;

}  // namespace mjtool
