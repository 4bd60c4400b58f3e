/*
 * Maps addresses to mangled function names by reading the 64-bit ELF section headers and symbol
 * table of /proc/self/exe. The addresses are sorted once, and the symbol table is then scanned in
 * chunks of 4096 entries. Each defined function symbol, shifted by the main program's load bias,
 * claims the still-unnamed sorted addresses inside its range. Names are read from the string table
 * only at the end, one read per named address. A file that cannot be opened or parsed leaves every
 * name empty.
 */
#include "agent/http/self_symbols.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <numeric>

namespace agent::http {

namespace {

// Loops until all `n` bytes are in; an error or end of file (`got <= 0`) returns false, so a
// truncated file fails instead of leaving `buf` partly unset.
bool readAt(int fd, void* buf, size_t n, uint64_t off) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = ::pread(fd, p, n, static_cast<off_t>(off));
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
    off += static_cast<uint64_t>(got);
  }
  return true;
}

// The load bias of the main program (0 for a program that is not
// position-independent): the first object dl_iterate_phdr visits.
uintptr_t programBias() {
  // Stays 0 if dl_iterate_phdr visits no object.
  uintptr_t bias = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        *static_cast<uintptr_t*>(data) = info->dlpi_addr;
        // Returning nonzero stops the iteration after the first object visited.
        return 1;
      },
      &bias);
  return bias;
}

// The NUL-terminated name at `off` of the string table.
std::string nameAt(int fd, const Elf64_Shdr& strtab, uint64_t off) {
  // Reads 256-byte pieces until a NUL; an offset at or past the table's end gives an empty name,
  // and a failed read or a name without a NUL returns what was gathered.
  std::string out;
  char buf[256];
  while (off < strtab.sh_size) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buf, strtab.sh_size - off));
    ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(strtab.sh_offset + off));
    if (got <= 0) break;
    const char* end = static_cast<const char*>(std::memchr(buf, '\0', static_cast<size_t>(got)));
    if (end != nullptr) return out.append(buf, static_cast<size_t>(end - buf));
    out.append(buf, static_cast<size_t>(got));
    off += static_cast<uint64_t>(got);
  }
  return out;
}

}  // namespace

std::vector<std::string> OwnFunctionNames(const std::vector<uintptr_t>& addrs) {
  std::vector<std::string> names(addrs.size());
  if (addrs.empty()) return names;
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return names;

  Elf64_Ehdr eh;
  std::vector<Elf64_Shdr> sections;
  // The magic, class and entry size are checked before `e_shnum` and `e_shoff` are trusted; any
  // mismatch leaves `sections` empty, so no symbol table is found.
  if (readAt(fd, &eh, sizeof eh, 0) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
      eh.e_ident[EI_CLASS] == ELFCLASS64 && eh.e_shentsize == sizeof(Elf64_Shdr)) {
    sections.resize(eh.e_shnum);
    if (!readAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), eh.e_shoff)) {
      sections.clear();
    }
  }
  const Elf64_Shdr* symtab = nullptr;
  for (const auto& s : sections) {
    // The last symbol table whose `sh_link` is in range wins; that bounds check keeps
    // `sections[symtab->sh_link]` valid.
    if (s.sh_type == SHT_SYMTAB && s.sh_link < sections.size()) symtab = &s;
  }
  if (symtab == nullptr || symtab->sh_entsize != sizeof(Elf64_Sym)) {
    ::close(fd);
    return names;
  }
  const Elf64_Shdr& strtab = sections[symtab->sh_link];

  // The addresses in ascending order, so that each symbol finds the ones it
  // covers by a binary search.
  std::vector<size_t> order(addrs.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return addrs[a] < addrs[b]; });
  std::vector<uintptr_t> sorted(addrs.size());
  for (size_t i = 0; i < order.size(); ++i) sorted[i] = addrs[order[i]];
  // `st_name` is 32 bits wide, so this marker never equals a real offset.
  constexpr uint64_t kNone = ~uint64_t{0};
  std::vector<uint64_t> nameOff(addrs.size(), kNone);  // by sorted position

  const uintptr_t bias = programBias();
  std::vector<Elf64_Sym> chunk(4096);
  const uint64_t count = symtab->sh_size / sizeof(Elf64_Sym);
  // A failed chunk read stops the scan; names already matched are still returned.
  for (uint64_t first = 0; first < count; first += chunk.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), count - first));
    if (!readAt(fd, chunk.data(), n * sizeof(Elf64_Sym),
                symtab->sh_offset + first * sizeof(Elf64_Sym))) {
      break;
    }
    for (size_t i = 0; i < n; ++i) {
      const Elf64_Sym& sym = chunk[i];
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF) continue;
      const uintptr_t start = bias + sym.st_value;
      // A zero-sized symbol covers only its start; e.g. start 0x1000 with size 0x20 covers 0x1000
      // through 0x101f.
      const uintptr_t end = start + (sym.st_size == 0 ? 1 : sym.st_size);
      for (auto it = std::lower_bound(sorted.begin(), sorted.end(), start);
           it != sorted.end() && *it < end; ++it) {
        uint64_t& off = nameOff[static_cast<size_t>(it - sorted.begin())];
        // With overlapping symbols, the first one in table order keeps the address.
        if (off == kNone) off = sym.st_name;
      }
    }
  }
  for (size_t i = 0; i < sorted.size(); ++i) {
    // `order[i]` maps the sorted position back to the caller's index, so duplicate addresses each
    // get the name.
    if (nameOff[i] != kNone) names[order[i]] = nameAt(fd, strtab, nameOff[i]);
  }
  ::close(fd);
  return names;
}

}  // namespace agent::http
