#include "framework/packages/LeftHandlers.h"

#include <link.h>

#include <algorithm>

extern "C" void __cxa_finalize(void* dso);

namespace skylark {
namespace {

// No package's data is this large; a damaged size would make the search below endless.
constexpr std::uintptr_t kMostSearched = 16 * 1024 * 1024;

struct TSearch {
  std::uintptr_t Instance;
  TAddressRanges Ranges;
};

int Visit(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<TSearch*>(data);
  bool holds = false;
  TAddressRanges writable;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    const std::uintptr_t end = start + segment.p_memsz;
    holds = holds || (search->Instance >= start && search->Instance < end);
    if ((segment.p_flags & PF_W) != 0)
      writable.push_back({start, start + std::min(segment.p_memsz, kMostSearched)});
  }
  if (!holds) return 0;
  search->Ranges = std::move(writable);
  return 1;
}

}  // namespace

TAddressRanges WritableRangesOf(HINSTANCE instance) {
  TSearch search{reinterpret_cast<std::uintptr_t>(instance), {}};
  dl_iterate_phdr(&Visit, &search);
  return search.Ranges;
}

void RunHandlersLeftIn(const TAddressRanges& ranges) {
  // A module registers its exit handlers under the address of its own __dso_handle, somewhere in
  // its data: each word there is asked for. A handler registered under another address, or one
  // already run, is not touched; the addresses are compared, never read.
  for (const auto& [start, end] : ranges)
    for (std::uintptr_t at = start & ~(sizeof(void*) - 1); at < end; at += sizeof(void*))
      __cxa_finalize(reinterpret_cast<void*>(at));
}

}  // namespace skylark
