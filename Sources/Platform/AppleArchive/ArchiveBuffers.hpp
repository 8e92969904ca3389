#pragma once

// Memory for the container's block buffers, shared by the coders.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tesk::platform::archive_buffers {

// Buffers this large are mapped on their own and asked for huge pages:
// faulting memory in page by page is what a fresh buffer costs most, above
// all in a virtual machine, and direct I/O pins huge pages in far fewer
// pieces.
constexpr size_t kLargeBuffer = 1u << 20;

// Huge pages come only in aligned pieces of this size: a buffer mapped from
// such a boundary has all but its tail in them, whatever its size.
constexpr size_t kHugePage = 2u << 20;

inline void* mapLarge(size_t size) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    auto pageEnd = [page](uintptr_t at) { return (at + page - 1) / page * page; };
    const size_t span = size + kHugePage;
    void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // What lies before the boundary and past the buffer's last page goes
    // back at once; unmapLarge() then unmaps exactly what is left.
    const auto start = reinterpret_cast<uintptr_t>(p);
    const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    const uintptr_t end = pageEnd(aligned + size), mapEnd = pageEnd(start + span);
    if (aligned > start) ::munmap(p, aligned - start);
    if (mapEnd > end) ::munmap(reinterpret_cast<void*>(end), mapEnd - end);
    ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

inline void unmapLarge(void* p, size_t size) { ::munmap(p, size); }

// Leaves new elements uninitialised, so that sizing a block buffer before
// reading or decoding into it does not write it twice. `Huge`: large
// buffers are mapped on their own in huge pages (see mapLarge); without,
// every buffer is ordinary memory, for bytes only a coder reads: a huge
// page is faulted in whole at its first byte, which for the few KiB of a
// well-compressed block costs more than the block's decoding.
template <class T, bool Huge = true>
struct BlockAllocator {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = BlockAllocator<U, Huge>;
    };
    BlockAllocator() = default;
    template <class U>
    BlockAllocator(const BlockAllocator<U, Huge>&) noexcept {}

    T* allocate(size_t n) {
        size_t bytes = n * sizeof(T);
        if (Huge && bytes >= kLargeBuffer) return static_cast<T*>(mapLarge(bytes));
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, size_t n) {
        size_t bytes = n * sizeof(T);
        if (Huge && bytes >= kLargeBuffer) {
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
    bool operator==(const BlockAllocator<U, Huge>&) const noexcept {
        return true;
    }
};

using BlockBytes = std::vector<uint8_t, BlockAllocator<uint8_t>>;
// A compressed block's bytes as stored, which only the decoder reads.
using CodedBytes = std::vector<uint8_t, BlockAllocator<uint8_t, false>>;

}  // namespace tesk::platform::archive_buffers

namespace tesk::platform {

// The container's block encoding (see AppleArchive.hpp) into a block
// buffer, which sizing for the encoder's bound does not write first.
bool archiveEncodeLZ4Block(const uint8_t* data, size_t size, archive_buffers::BlockBytes& out);

}  // namespace tesk::platform
