// Releasing the program's read-only pages: the pages leave the resident set,
// come back with the same contents on their next use, and nothing the
// process wrote (data, relocated pointers) is lost.
#include "common/base/program_pages.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace common {
namespace {

constexpr size_t kBlobSize = 1 << 20;

// A megabyte of constants in the program's read-only data, every byte known.
constexpr auto kBlob = [] {
  struct Blob {
    uint64_t w[kBlobSize / 8];
  } blob{};
  for (size_t i = 0; i < kBlobSize / 8; ++i) blob.w[i] = i * 0x9e3779b97f4a7c15u + 1;
  return blob;
}();
const unsigned char* const kBlobBytes = reinterpret_cast<const unsigned char*>(kBlob.w);

// Relocated pointers (read-only once the loader has written them) and data
// the process writes.
const char* const kWords[] = {"alpha", "beta", "gamma"};
int (*const kTwice)(int) = [](int x) { return 2 * x; };
int gWritten = 0;

uint64_t sumOf(const unsigned char* p, size_t n) {
  uint64_t s = 0;
  for (size_t i = 0; i < n; i += 512) s += p[i];
  return s;
}

// How many of the pages of [p, p+n) are mapped in this process.
size_t presentPages(const void* p, size_t n) {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t lo = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
  const uintptr_t hi = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
  int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SIZE_MAX;
  size_t present = 0;
  for (uintptr_t a = lo; a < hi; a += page) {
    uint64_t entry = 0;
    if (::pread(fd, &entry, sizeof entry, static_cast<off_t>(a / page * sizeof entry)) !=
        sizeof entry) {
      ::close(fd);
      return SIZE_MAX;
    }
    if ((entry >> 63) & 1) ++present;
  }
  ::close(fd);
  return present;
}

TEST(ReleaseProgramPages, ReadOnlyPagesLeaveAndComeBackUnchanged) {
  // The middle half of the blob: far enough from anything else that no
  // neighbouring access maps it back in passing.
  const unsigned char* middle = kBlobBytes + kBlobSize / 4;
  const size_t span = kBlobSize / 2;
  const uint64_t expected = sumOf(kBlobBytes, kBlobSize);
  ASSERT_EQ(presentPages(middle, span), span / 4096);

  gWritten = 41;
  EXPECT_GE(ReleaseProgramPages(), kBlobSize);
  EXPECT_EQ(presentPages(middle, span), 0u);

  // Written and relocated data kept what the process and the loader wrote.
  EXPECT_EQ(++gWritten, 42);
  EXPECT_STREQ(kWords[0], "alpha");
  EXPECT_STREQ(kWords[2], "gamma");
  EXPECT_EQ(kTwice(21), 42);

  // Read again, the constants are what they were, and mapped again.
  EXPECT_EQ(sumOf(kBlobBytes, kBlobSize), expected);
  EXPECT_EQ(presentPages(middle, span), span / 4096);

  // A second release is harmless.
  EXPECT_GE(ReleaseProgramPages(), kBlobSize);
  EXPECT_EQ(sumOf(kBlobBytes, kBlobSize), expected);
}

struct Segment {
  const void* start = nullptr;
  size_t size = 0;
};

// The executable segment of the loaded shared object whose path ends in
// `name`.
Segment codeOf(std::string_view name) {
  struct Search {
    std::string_view name;
    Segment found;
  } search{name, {}};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        if (info->dlpi_name == nullptr || !std::string_view(info->dlpi_name).ends_with(s->name))
          return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& p = info->dlpi_phdr[i];
          if (p.p_type == PT_LOAD && (p.p_flags & PF_X) != 0)
            s->found = {reinterpret_cast<const void*>(info->dlpi_addr + p.p_vaddr), p.p_memsz};
        }
        return 1;
      },
      &search);
  return search.found;
}

TEST(ReleaseProgramPages, SharedLibrariesCodeLeavesAndStillRuns) {
  // The C++ runtime's code: start-up and the test framework ran much of it.
  const Segment code = codeOf("/libstdc++.so.6");
  ASSERT_NE(code.start, nullptr);
  const size_t before = presentPages(code.start, code.size);
  ASSERT_NE(before, SIZE_MAX);
  ASSERT_GT(before, 16u);

  ASSERT_GT(ReleaseProgramPages(), code.size);
  const size_t after = presentPages(code.start, code.size);
  EXPECT_LT(after, before / 2) << "before " << before;

  // The released code runs as before.
  std::string s = std::to_string(12345) + std::string(100, 'x');
  EXPECT_EQ(s.size(), 105u);
  EXPECT_EQ(std::stoi(s.substr(0, 5)), 12345);
}

}  // namespace
}  // namespace common
