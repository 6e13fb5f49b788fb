// SPDX-License-Identifier: BSD-2-Clause
#include "mjmedia/plane_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace mjmedia {

namespace {

// Provides the storage for picture planes: small buffers come from the heap, those of
// mapped_plane_bytes or more from anonymous mappings in whole pages. A buffer with a pool takes
// its mappings there and gives them back on release, so the next buffer of the same rounded size
// can reuse one. The size of a buffer decides how it is freed, so pointer and size must change
// together. Buffers share ownership of their pool, which therefore outlives them; its lists and
// counters are guarded by one mutex.
size_t page_bytes() {
    static const size_t page = [] {
        const long p = ::sysconf(_SC_PAGESIZE);
        // sysconf reports failure as -1, and 4096 is used then.
        return p > 0 ? static_cast<size_t>(p) : size_t{4096};
    }();
    return page;
}

// Whole pages; callers check that the rounding cannot overflow.
size_t mapping_size(size_t bytes) noexcept {
    // Rounds up: with pages of 4096, 10000 bytes become 14095 / 4096 = 3 pages, 12288 bytes.
    const size_t page = page_bytes();
    return (bytes + page - 1) / page * page;
}

uint8_t* map_fresh(size_t mapped) {
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Failure takes the same form as that of operator new, so callers handle one exception for
    // both kinds of storage.
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
}

}  // namespace

// Owns the mappings in kept_; those handed out are only counted, in in_use_, until they come back
// through give(). Sizes here are always the rounded ones.
class plane_pool {
public:
    explicit plane_pool(uint64_t limit) : limit_(limit) {}
    ~plane_pool() {
        for (const region& r : kept_) ::munmap(r.p, r.mapped);
    }
    plane_pool(const plane_pool&) = delete;
    plane_pool& operator=(const plane_pool&) = delete;

    // Returns a kept mapping of exactly this size or a new one. A reused mapping still holds its
    // old bytes, so callers cannot expect zeros.
    uint8_t* take(size_t mapped) {
        {
            std::lock_guard lock(mutex_);
            // Pictures of one stream share one size; a mapping is only ever
            // reused at its own size, so that it is unmapped whole.
            const auto best = std::find_if(kept_.begin(), kept_.end(),
                                           [mapped](const region& r) { return r.mapped == mapped; });
            if (best != kept_.end()) {
                uint8_t* p = best->p;
                kept_bytes_ -= best->mapped;
                // erase() keeps the order of the rest, so the front stays the oldest.
                kept_.erase(best);
                in_use_ += mapped;
                ++stats_.reused;
                return p;
            }
            // Make room: the kept mappings, all of other sizes, go oldest first.
            while (!kept_.empty() && in_use_ + kept_bytes_ + mapped > room(mapped)) {
                ::munmap(kept_.front().p, kept_.front().mapped);
                kept_bytes_ -= kept_.front().mapped;
                kept_.erase(kept_.begin());
            }
            // Charged before the mapping exists, so that other threads count it at once. The
            // system call then runs without the lock, and the charge is taken back if it fails.
            in_use_ += mapped;
            ++stats_.mapped;
        }
        try {
            return map_fresh(mapped);
        } catch (...) {
            std::lock_guard lock(mutex_);
            in_use_ -= mapped;
            throw;
        }
    }

    // `mapped` must be the size passed to take(), as it is used for the accounting and for
    // unmapping.
    void give(uint8_t* p, size_t mapped) noexcept {
        {
            std::lock_guard lock(mutex_);
            in_use_ -= mapped;
            // With a limit of 10 MiB and mappings of 4 MiB, room is 18 MiB. If 8 MiB stay in use
            // and 4 are kept, 8 + 4 + 4 = 16 fits and the mapping is kept; with 8 kept the sum is
            // 20 and it is unmapped.
            if (in_use_ + kept_bytes_ + mapped <= room(mapped)) {
                try {
                    kept_.push_back({p, mapped});
                    // Added only after push_back succeeded, so a failure there leaves the count
                    // right.
                    kept_bytes_ += mapped;
                    return;
                } catch (...) {
                    // No room to remember it: unmapped below.
                }
            }
        }
        ::munmap(p, mapped);
    }

    plane_pool_stats stats() const {
        std::lock_guard lock(mutex_);
        plane_pool_stats s = stats_;
        s.kept_bytes = kept_bytes_;
        return s;
    }

private:
    // The limit, plus two pictures the budget does not count: the frame it
    // always lets through and the last good picture, held for replacing
    // failed frames. So a budget below a picture still keeps one mapping
    // to reuse instead of faulting in fresh pages for every frame.
    uint64_t room(size_t mapped) const {
        const uint64_t slack = 2 * static_cast<uint64_t>(mapped);
        // Stops at the maximum, so a huge limit does not wrap round to a tiny one.
        return limit_ > UINT64_MAX - slack ? UINT64_MAX : limit_ + slack;
    }
    struct region {
        uint8_t* p;
        size_t mapped;
    };
    const uint64_t limit_;
    mutable std::mutex mutex_;
    std::vector<region> kept_;
    uint64_t kept_bytes_ = 0, in_use_ = 0;
    plane_pool_stats stats_;
};

namespace {

uint8_t* allocate_planes(plane_pool* pool, size_t bytes) {
    if (bytes < mapped_plane_bytes) return static_cast<uint8_t*>(::operator new(bytes));
    // Keeps the rounding in mapping_size() from overflowing.
    if (bytes > SIZE_MAX - page_bytes()) throw std::bad_alloc();
    const size_t mapped = mapping_size(bytes);
    return pool != nullptr ? pool->take(mapped) : map_fresh(mapped);
}

// `bytes` must be the size given to allocate_planes(): both the kind of storage and the mapped
// length are worked out from it again.
void release_planes(plane_pool* pool, uint8_t* p, size_t bytes) noexcept {
    if (p == nullptr) return;
    if (bytes < mapped_plane_bytes) {
        ::operator delete(p);
        return;
    }
    const size_t mapped = mapping_size(bytes);
    if (pool != nullptr) {
        pool->give(p, mapped);
    } else {
        ::munmap(p, mapped);
    }
}

}  // namespace

// The source is left empty and without a pool.
plane_bytes::plane_bytes(plane_bytes&& other) noexcept
    : pool_(std::move(other.pool_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

plane_bytes& plane_bytes::operator=(plane_bytes&& other) noexcept {
    if (this != &other) {
        // Must come before pool_ is replaced, so that the old storage goes back to the pool it
        // came from.
        release();
        pool_ = std::move(other.pool_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

plane_bytes::plane_bytes(const plane_bytes& other) : pool_(other.pool_) {
    reallocate(other.size_, 0);
    if (size_ > 0) std::memcpy(data_, other.data_, size_);
}

plane_bytes& plane_bytes::operator=(const plane_bytes& other) {
    if (this != &other) {
        // The copy is made first, so a failed allocation leaves this buffer as it was. The buffer
        // also takes over the other's pool.
        plane_bytes copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// Keeps pool_, so the buffer can allocate from it again.
void plane_bytes::release() noexcept {
    // Zero-size buffers hold no storage.
    release_planes(pool_.get(), data_, size_);
    data_ = nullptr;
    size_ = 0;
}

// `keep` may exceed neither the old size nor `n`. The new storage is obtained before the old is
// released, so an exception leaves the contents untouched, but both exist for a moment.
void plane_bytes::reallocate(size_t n, size_t keep) {
    uint8_t* fresh = n > 0 ? allocate_planes(pool_.get(), n) : nullptr;
    if (keep > 0) std::memcpy(fresh, data_, keep);
    release();
    data_ = fresh;
    size_ = n;
}

// An equal size keeps the storage and its bytes; any other size leaves the contents undefined.
void plane_bytes::resize_uninitialised(size_t n) {
    if (n != size_) reallocate(n, 0);
}

void plane_bytes::resize(size_t n, uint8_t value) {
    if (n == size_) return;
    const size_t old = size_;
    // Growing from 100 to 150 copies 100 bytes and fills the last 50 with `value`; shrinking to 60
    // copies 60 and fills none.
    reallocate(n, std::min(old, n));
    if (n > old) std::memset(data_ + old, value, n - old);
}

// Nothing old is copied, since every byte is overwritten.
void plane_bytes::assign(size_t n, uint8_t value) {
    resize_uninitialised(n);
    if (n > 0) std::memset(data_, value, n);
}

std::shared_ptr<plane_pool> make_plane_pool(uint64_t limit) {
    return std::make_shared<plane_pool>(limit);
}

plane_pool_stats pool_stats(const plane_pool& pool) { return pool.stats(); }

}  // namespace mjmedia
