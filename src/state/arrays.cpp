#include "state/arrays.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace zl::detail {

namespace {
// Huge pages are 2 MiB on x86-64 and most other systems that have them.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}  // namespace

void* block_alloc(std::size_t bytes) {
  if (bytes < kHugeBlockBytes) return ::operator new(bytes == 0 ? 1 : bytes);
  // whole huge pages, so that the advice covers the block's last bytes
  const std::size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, size);
  if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // advice only: where the system refuses, the block has ordinary pages
  (void)madvise(p, size, MADV_HUGEPAGE);
#endif
  return p;
}

void block_free(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kHugeBlockBytes)
    ::operator delete(p);
  else
    std::free(p);
}

void block_discard(void* p, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_DONTNEED)
  if (p == nullptr || bytes == 0) return;
  // a large block owns whole huge pages from its start; a small one only
  // the pages wholly inside it (the heap keeps its own records beside it)
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t page = bytes >= kHugeBlockBytes ? kHugePage : static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t end = bytes >= kHugeBlockBytes ? at + (bytes + kHugePage - 1) / kHugePage * kHugePage : at + bytes;
  const std::uintptr_t first = (at + page - 1) / page * page, last = end / page * page;
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace zl::detail
