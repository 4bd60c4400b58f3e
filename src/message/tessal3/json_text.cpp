#include "message/tessal3/json_text.h"

namespace message::tessal3::internal {

size_t DecodeUtf8(const unsigned char* s, size_t n, uint32_t* rune) {
  const unsigned char c = s[0];
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  size_t len;
  uint32_t r;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    r = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    r = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    *rune = kReplacementChar;
    return 1;
  }
  if (n < len || s[1] < lo || s[1] > hi) {
    *rune = kReplacementChar;
    return 1;
  }
  r = (r << 6) | (s[1] & 0x3F);
  for (size_t i = 2; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) {
      *rune = kReplacementChar;
      return 1;
    }
    r = (r << 6) | (s[i] & 0x3F);
  }
  *rune = r;
  return len;
}

void AppendUtf8(uint32_t r, std::string* out) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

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
