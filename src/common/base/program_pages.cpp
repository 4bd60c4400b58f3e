#include "common/base/program_pages.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace common {

namespace {

struct Range {
  uintptr_t lo, hi;
};

// Page ranges of the main program: the read-only segments, and those the
// process may have written, which must be left alone.
struct ProgramRanges {
  std::vector<Range> readOnly;
  std::vector<Range> written;
  bool textRelocations = false;
};

bool hasTextRelocations(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& p = info->dlpi_phdr[i];
    if (p.p_type != PT_DYNAMIC) continue;
    const auto* d = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + p.p_vaddr);
    for (; d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_TEXTREL) return true;
      if (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL) != 0) return true;
    }
  }
  return false;
}

int collect(dl_phdr_info* info, size_t, void* data) {
  // The first object is the program itself.
  auto* out = static_cast<ProgramRanges*>(data);
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& p = info->dlpi_phdr[i];
    const uintptr_t start = info->dlpi_addr + p.p_vaddr;
    Range r{start & ~(page - 1), (start + p.p_memsz + page - 1) & ~(page - 1)};
    if (p.p_type == PT_GNU_RELRO || (p.p_type == PT_LOAD && (p.p_flags & PF_W) != 0)) {
      out->written.push_back(r);
    } else if (p.p_type == PT_LOAD && p.p_filesz == p.p_memsz) {
      out->readOnly.push_back(r);
    } else if (p.p_type == PT_LOAD) {
      // A read-only segment with zero-filled pages past its file part: its
      // last file page was written by the loader.
      out->written.push_back(r);
    }
  }
  out->textRelocations = hasTextRelocations(info);
  return 1;
}

// `r` without the parts that any range of `holes` covers.
std::vector<Range> without(Range r, const std::vector<Range>& holes) {
  std::vector<Range> parts{r};
  for (const Range& h : holes) {
    std::vector<Range> next;
    for (const Range& p : parts) {
      if (h.hi <= p.lo || p.hi <= h.lo) {
        next.push_back(p);
        continue;
      }
      if (p.lo < h.lo) next.push_back({p.lo, h.lo});
      if (h.hi < p.hi) next.push_back({h.hi, p.hi});
    }
    parts = std::move(next);
  }
  return parts;
}

}  // namespace

size_t ReleaseProgramPages() {
  ProgramRanges ranges;
  ::dl_iterate_phdr(collect, &ranges);
  if (ranges.textRelocations) return 0;
  size_t released = 0;
  for (const Range& r : ranges.readOnly) {
    for (const Range& part : without(r, ranges.written)) {
      if (::madvise(reinterpret_cast<void*>(part.lo), part.hi - part.lo, MADV_DONTNEED) == 0)
        released += part.hi - part.lo;
    }
  }
  return released;
}

}  // namespace common
