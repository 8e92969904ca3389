#pragma once

// Memory for the container's block buffers, shared by the coders.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tesk::platform::archive_buffers {

// Buffers this large are mapped on their own, in small pages: where no
// huge page is free, the kernel makes one before it can fault it in (a
// compaction, or a host's own faults in a virtual machine), and a fresh
// buffer then costs about ten times its small pages. The coders' buffers
// are fresh in every run, and a handful of them hold a whole archive.
constexpr size_t kLargeBuffer = 1u << 20;

// Page-aligned, as direct I/O takes the buffers.
inline void* mapLarge(size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, size, MADV_NOHUGEPAGE);
    return p;
}

inline void unmapLarge(void* p, size_t size) { ::munmap(p, size); }

// Leaves new elements uninitialised, so that sizing a block buffer before
// reading or decoding into it does not write it twice.
template <class T>
struct BlockAllocator {
    using value_type = T;
    BlockAllocator() = default;
    template <class U>
    BlockAllocator(const BlockAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        size_t bytes = n * sizeof(T);
        if (bytes >= kLargeBuffer) return static_cast<T*>(mapLarge(bytes));
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, size_t n) {
        size_t bytes = n * sizeof(T);
        if (bytes >= kLargeBuffer) {
            unmapLarge(p, bytes);
        } else {
            std::allocator<T>().deallocate(p, n);
        }
    }
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const BlockAllocator<U>&) const noexcept {
        return true;
    }
};

using BlockBytes = std::vector<uint8_t, BlockAllocator<uint8_t>>;

}  // namespace tesk::platform::archive_buffers

namespace tesk::platform {

// The container's block encoding (see AppleArchive.hpp) into a block
// buffer, which sizing for the encoder's bound does not write first.
bool archiveEncodeLZ4Block(const uint8_t* data, size_t size, archive_buffers::BlockBytes& out);

}  // namespace tesk::platform
