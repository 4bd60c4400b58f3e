/*
 * Encodes and decodes standard padded base64, which the JSON form uses for bytes fields.
 */
#include "message/tessal3/json_text.h"

namespace message::tessal3::internal {

namespace {
// The character at index i stands for the 6-bit value i; Sextet below is its inverse.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns the 6-bit value of a base64 character, or -1 for any other byte including '=', which
// makes padding outside the last group fail.
int Sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

// Each 3 bytes become 4 characters, taking 24 bits 6 at a time. A trailing single byte gives 2
// characters and "==", and a trailing 2 bytes give 3 characters and "=", with the missing low bits
// zero.
void AppendBase64(std::string_view data, std::string* out) {
  const auto* s = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size(), i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (s[i] << 16) | (s[i + 1] << 8) | s[i + 2];
    out->push_back(kAlphabet[v >> 18]);
    out->push_back(kAlphabet[(v >> 12) & 63]);
    out->push_back(kAlphabet[(v >> 6) & 63]);
    out->push_back(kAlphabet[v & 63]);
  }
  if (n - i == 1) {
    uint32_t v = s[i] << 16;
    out->push_back(kAlphabet[v >> 18]);
    out->push_back(kAlphabet[(v >> 12) & 63]);
    out->append("==");
  } else if (n - i == 2) {
    uint32_t v = (s[i] << 16) | (s[i + 1] << 8);
    out->push_back(kAlphabet[v >> 18]);
    out->push_back(kAlphabet[(v >> 12) & 63]);
    out->push_back(kAlphabet[(v >> 6) & 63]);
    out->push_back('=');
  }
}

// Appends to out without clearing it, so on failure the bytes of groups already decoded stay. Only
// the last group may be padded: xx== yields 1 byte, dropping b's low 4 bits, and xxx= yields 2
// bytes, dropping c's low 2 bits.
bool DecodeBase64(std::string_view text, std::string* out) {
  if (text.size() % 4 != 0) return false;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int a = Sextet(s[i]), b = Sextet(s[i + 1]);
    if (a < 0 || b < 0) return false;
    if (last && s[i + 2] == '=' && s[i + 3] == '=') {
      out->push_back(static_cast<char>((a << 2) | (b >> 4)));
      return true;
    }
    int c = Sextet(s[i + 2]);
    if (c < 0) return false;
    if (last && s[i + 3] == '=') {
      out->push_back(static_cast<char>((a << 2) | (b >> 4)));
      out->push_back(static_cast<char>(((b & 15) << 4) | (c >> 2)));
      return true;
    }
    int d = Sextet(s[i + 3]);
    if (d < 0) return false;
    out->push_back(static_cast<char>((a << 2) | (b >> 4)));
    out->push_back(static_cast<char>(((b & 15) << 4) | (c >> 2)));
    out->push_back(static_cast<char>(((c & 3) << 6) | d));
  }
  return true;
}

}  // namespace message::tessal3::internal
