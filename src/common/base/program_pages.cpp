#include "common/base/program_pages.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace common {

namespace {

struct Range {
  uintptr_t lo, hi;
};

// Page ranges of one loaded object: the read-only segments, and those the
// process may have written, which must be left alone.
struct ObjectRanges {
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

// A loaded object as the loader lists it: its name (empty for the program)
// and the address it was loaded at.
struct Loaded {
  std::string name;
  uintptr_t base = 0;
  bool operator==(const Loaded&) const = default;
};

Loaded loadedOf(const dl_phdr_info* info) {
  return {info->dlpi_name != nullptr ? info->dlpi_name : "", info->dlpi_addr};
}

// The kernel's own object has no file behind it.
bool isKernelObject(const Loaded& o) {
  return o.name.starts_with("linux-vdso") || o.name.starts_with("linux-gate");
}

int listLoaded(dl_phdr_info* info, size_t, void* data) {
  static_cast<std::vector<Loaded>*>(data)->push_back(loadedOf(info));
  return 0;
}

// The objects whose mappings stay for the life of the process: the program
// (the loader lists it first) and every shared object that could be marked
// never to be unloaded. A library may unload a module it loaded (a dlclose
// unmaps its segments before the loader's list forgets it), and memory
// mapped later at the same addresses must never be released.
std::vector<Loaded> pinnedObjects() {
  std::vector<Loaded> loaded;
  ::dl_iterate_phdr(listLoaded, &loaded);
  std::vector<Loaded> pinned;
  for (size_t i = 0; i < loaded.size(); ++i) {
    const Loaded& o = loaded[i];
    if (isKernelObject(o)) continue;
    if (i == 0) {
      pinned.push_back(o);
      continue;
    }
    if (o.name.empty()) continue;
    void* h = ::dlopen(o.name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    if (h == nullptr) continue;  // unloaded meanwhile
    ::dlclose(h);
    pinned.push_back(o);
  }
  return pinned;
}

struct Collection {
  std::vector<Loaded> pinned;
  std::vector<ObjectRanges> objects;
};

// The ranges of the pinned objects.
int collect(dl_phdr_info* info, size_t, void* data) {
  auto* c = static_cast<Collection*>(data);
  if (std::find(c->pinned.begin(), c->pinned.end(), loadedOf(info)) == c->pinned.end()) return 0;
  ObjectRanges& out = c->objects.emplace_back();
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& p = info->dlpi_phdr[i];
    const uintptr_t start = info->dlpi_addr + p.p_vaddr;
    Range r{start & ~(page - 1), (start + p.p_memsz + page - 1) & ~(page - 1)};
    if (p.p_type == PT_GNU_RELRO || (p.p_type == PT_LOAD && (p.p_flags & PF_W) != 0)) {
      out.written.push_back(r);
    } else if (p.p_type == PT_LOAD && p.p_filesz == p.p_memsz) {
      out.readOnly.push_back(r);
    } else if (p.p_type == PT_LOAD) {
      // A read-only segment with zero-filled pages past its file part: its
      // last file page was written by the loader.
      out.written.push_back(r);
    }
  }
  out.textRelocations = hasTextRelocations(info);
  return 0;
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
  Collection c{pinnedObjects(), {}};
  ::dl_iterate_phdr(collect, &c);
  size_t released = 0;
  for (const ObjectRanges& ranges : c.objects) {
    if (ranges.textRelocations) continue;
    for (const Range& r : ranges.readOnly) {
      for (const Range& part : without(r, ranges.written)) {
        if (::madvise(reinterpret_cast<void*>(part.lo), part.hi - part.lo, MADV_DONTNEED) == 0)
          released += part.hi - part.lo;
      }
    }
  }
  return released;
}

}  // namespace common
