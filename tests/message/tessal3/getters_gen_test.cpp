// The getters header is generated from the registered descriptors; this test
// fails when it is out of date. AGENT_REGENERATE_GETTERS=1 rewrites it.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "brisca/brisca.pb.h"
#include "tessal3/tessal3.pb.h"
#include "vorn/vorn.55000.56000.pb.h"

namespace message::tessal3 {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Field name as an exported identifier: first letter up, "_x" as "X".
std::string GoName(const std::string& name) {
  // Drops underscores and upper-cases the letter after each one and the first letter, using ASCII
  // arithmetic (c - 32). Only a-z changes, and other characters pass through. For example,
  // "magic_flag" becomes "MagicFlag" and "SessionId" stays "SessionId".
  std::string out;
  bool up = true;
  for (char c : name) {
    if (c == '_') {
      up = true;
      continue;
    }
    out.push_back(up && c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
    up = false;
  }
  return out;
}

// ASCII-only lower-casing, which gives the generated C++ accessor name. For example, "ScriptMD5"
// becomes "scriptmd5".
std::string Lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

void Collect(const Descriptor* d, std::map<std::string, std::set<std::string>>* getters,
             std::map<std::string, std::string>* accessor) {
  // Map entry types are synthesized for map fields and have no getters of their own.
  if (d->options().map_entry()) return;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Records every message type that has a field with this getter name. The accessor for that
    // name is overwritten by the last field seen.
    std::string g = GoName(f->name());
    (*getters)[g].insert(d->full_name());
    (*accessor)[g] = Lower(f->name());
  }
  // Recurses so nested types such as metric values get getters too.
  for (int i = 0; i < d->nested_type_count(); ++i) Collect(d->nested_type(i), getters, accessor);
}

std::string Generate() {
  std::map<std::string, std::set<std::string>> getters;
  std::map<std::string, std::string> accessor;
  for (const FileDescriptor* f :
       {::tessal3::TransferRequest::descriptor()->file(), brisca::Head::descriptor()->file(),
        brisca::vorn::NameNodeContent::descriptor()->file()}) {
    for (int i = 0; i < f->message_type_count(); ++i) {
      Collect(f->message_type(i), &getters, &accessor);
    }
  }
  std::ostringstream o;
  // The fixed preamble of the header. OrDefault is what lets every getter accept null.
  o << R"(// Field getters that accept an absent message.
//
// `GetX(m)` gives field X of the message `m` points to, or, when `m` is null,
// what an empty message holds: the zero value of the field's type (0, empty
// text, an empty list or map, an empty message), or for proto2 fields their
// declared default (`Head.magic_flag` 305400199, `WatchCallback.event`
// Z_SESSION_EVENT). Text, lists, maps and messages are returned by reference
// into the message or into the type's default instance, so they stay valid
// as long as the message does. One template serves every message that has a
// field of that name. Pure functions; safe from any thread.
//
// Generated from the protocol files by tests/message/tessal3/getters_gen_test.cpp
// (run it with AGENT_REGENERATE_GETTERS=1 after changing a protocol file).
#pragma once

#include <google/protobuf/message.h>

#include <concepts>

namespace message::tessal3 {

namespace internal {
template <class M>
const M& OrDefault(const M* m) {
  return m != nullptr ? *m : M::default_instance();
}
}  // namespace internal
)";
  // std::map and std::set iterate in sorted order, so the generated text is the same on every run
  // and a byte comparison is meaningful.
  for (const auto& [g, types] : getters) {
    o << "\n// ";
    std::string line;
    bool first = true;
    for (const std::string& t : types) {
      std::string item = (first ? "" : ", ") + t;
      // Wraps the comment that lists the types at about 90 characters. Each continuation line
      // starts with "// ".
      if (line.size() + item.size() > 90) {
        o << line << ",\n// ";
        line = t;
      } else {
        line += item;
      }
      first = false;
    }
    o << line << "\n";
    o << "template <std::derived_from<google::protobuf::Message> M>\n"
      << "decltype(auto) Get" << g << "(const M* m) {\n"
      << "  return internal::OrDefault(m)." << accessor[g] << "();\n"
      << "}\n";
  }
  o << "\n}  // namespace message::tessal3\n";
  return o.str();
}

TEST(GettersHeader, MatchesTheProtocolFiles) {
  const std::string path = std::string(AGENT_SOURCE_DIR) + "/src/message/tessal3/getters.h";
  const std::string want = Generate();
  // Only a value starting with '1' rewrites the file. The file is then read back below, so the
  // same run passes.
  if (const char* regen = std::getenv("AGENT_REGENERATE_GETTERS"); regen && *regen == '1') {
    std::ofstream(path) << want;
  }
  std::ifstream in(path);
  std::stringstream have;
  have << in.rdbuf();
  // Compares the whole text. A missing file reads as empty and fails.
  EXPECT_TRUE(have.str() == want) << path
                                  << " is out of date: rerun with AGENT_REGENERATE_GETTERS=1";
}

}  // namespace
}  // namespace message::tessal3
