/*
 * Exercises the file helpers on files written into a temporary directory: the existence check,
 * whole-file reads with and without trimming, and the line reader over an in-memory text and over
 * an open FILE. Each line-reading case runs with both reading functions, each from the text and
 * from a file with the same bytes, so both sources must split lines alike. Errors from ToString
 * and ToTrimString name the operation and the path before the system message.
 */
#include "common/file/file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace common::file {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }
  // Binary mode lets NUL and CR bytes reach the file unchanged; the temporary stream closes at the
  // end of the statement, before the path is returned.
  std::string write(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  agenttest::TempDir tmp_{"filetest"};
  std::string dir_;
};

TEST_F(FileTest, IsExistWhenTheStatusCanBeRead) {
  std::string f = write("f", "x");
  EXPECT_TRUE(IsExist(f));
  EXPECT_TRUE(IsExist(dir_));
  EXPECT_FALSE(IsExist(dir_ + "/missing"));
  // A path below a regular file, the empty path and a symlink to a missing target all count as
  // missing, because their status cannot be read.
  EXPECT_FALSE(IsExist(f + "/below-a-file"));
  EXPECT_FALSE(IsExist(""));
  fs::create_symlink(dir_ + "/missing", dir_ + "/dangling");
  EXPECT_FALSE(IsExist(dir_ + "/dangling"));
}

TEST_F(FileTest, ToStringAndToTrimString) {
  std::string body = "  \t line one\n\0two\r\n \n"s;
  std::string f = write("f", body);
  EXPECT_EQ(*ToString(f), body);
  // Trimming drops the leading spaces and tab and the trailing CR, LF and space, but keeps the
  // inner newline and NUL.
  EXPECT_EQ(*ToTrimString(f), "line one\n\0two"s);
  EXPECT_EQ(*ToTrimString(write("blank", " \n\t\r\n")), "");
  EXPECT_EQ(*ToString(write("empty", "")), "");

  auto missing = ToString(dir_ + "/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/missing: no such file or directory");
  auto directory = ToTrimString(dir_);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message(), "read " + dir_ + ": is a directory");
}

// Every line up to the end of the input, then the end-of-input error twice.
std::vector<std::string> readAll(LineReader& r, bool useNew) {
  std::vector<std::string> lines;
  for (;;) {
    auto line = useNew ? ReadLineNew(r) : ReadLine(r);
    if (!line.ok()) {
      EXPECT_EQ(line.error().message(), kEOF);
      EXPECT_TRUE(r.eof());
      // A read after the end must fail again, not hand back an empty line.
      EXPECT_FALSE(ReadLine(r).ok());
      return lines;
    }
    lines.push_back(*line);
  }
}

TEST_F(FileTest, ReadLineFromTextAndFromFile) {
  using V = std::vector<std::string>;
  // Two lines of 200000 bytes each, the first ending in CRLF, must come through whole and split at
  // the right place.
  std::string longLine(200000, 'x');
  struct Case {
    std::string in;
    V want;
  } cases[] = {
      {"", {}},
      {"a\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"\n\n", {"", ""}},
      {"a\rb\n", {"a\rb"}},  // a lone CR stays
      {"x\r", {"x\r"}},      // as does one at the very end
      {"\0a\n"s, {"\0a"s}},
      {longLine + "\r\n" + longLine, {longLine, longLine}},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (bool useNew : {false, true}) {
      LineReader text(c.in);
      EXPECT_EQ(readAll(text, useNew), c.want) << "text case " << n;

      // The e in the mode asks glibc to open the file close-on-exec.
      std::FILE* f = std::fopen(write("in" + std::to_string(n), c.in).c_str(), "rbe");
      ASSERT_NE(f, nullptr);
      LineReader file(f);
      EXPECT_EQ(readAll(file, useNew), c.want) << "file case " << n;
      std::fclose(f);
    }
    ++n;
  }
}

TEST_F(FileTest, ReadLineReportsReadErrorsApartFromTheEnd) {
  // fopen of a directory succeeds, but the first read fails with EISDIR; the reader must report
  // that error and must not take it for the end of input.
  std::FILE* f = std::fopen(dir_.c_str(), "re");  // opens, but cannot be read
  ASSERT_NE(f, nullptr);
  LineReader r(f);
  auto line = ReadLine(r);
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().message(), "is a directory");
  EXPECT_FALSE(r.eof());
  std::fclose(f);
}

}  // namespace
}  // namespace common::file
