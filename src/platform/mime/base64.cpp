#include "platform/mime/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace platform::mime {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kLineBytes = kBase64Line / 4 * 3;  // 57

// Every 12 bits of input as their two characters: one lookup per pair.
struct PairTable {
  std::array<std::uint16_t, 4096> pairs{};
  constexpr PairTable() {
    for (unsigned v = 0; v < 4096; ++v) {
      const unsigned char hi = static_cast<unsigned char>(kAlphabet[v >> 6]);
      const unsigned char lo = static_cast<unsigned char>(kAlphabet[v & 63]);
      // In memory order: the first character first.
      pairs[v] = static_cast<std::uint16_t>(hi | lo << 8);
    }
  }
};
constexpr PairTable kPairs;

inline std::uint32_t Load24(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
}

// Whole groups of three bytes: `groups` of them from `in` to `out`.
inline char* EncodeGroups(const unsigned char* in, std::size_t groups, char* out) {
  // Two groups at a time from one 64-bit read where the input allows.
  std::size_t g = 0;
  for (; g + 2 <= groups; g += 2, in += 6, out += 8) {
    const std::uint32_t a = Load24(in);
    const std::uint32_t b = Load24(in + 3);
    const std::uint16_t w[4] = {kPairs.pairs[a >> 12], kPairs.pairs[a & 0xfff], kPairs.pairs[b >> 12],
                                kPairs.pairs[b & 0xfff]};
    std::memcpy(out, w, 8);
  }
  if (g < groups) {
    const std::uint32_t a = Load24(in);
    const std::uint16_t w[2] = {kPairs.pairs[a >> 12], kPairs.pairs[a & 0xfff]};
    std::memcpy(out, w, 4);
    out += 4;
  }
  return out;
}

// The decoding of each character; 0xff for none of the alphabet.
struct DecodeTable {
  std::array<std::uint8_t, 256> value{};
  constexpr DecodeTable() {
    for (auto& v : value) v = 0xff;
    for (unsigned i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
};
constexpr DecodeTable kDecode;

Error Corrupt(std::size_t at) { return Error(fmt::format("illegal base64 data at input byte {}", at)); }

bool LineBreak(unsigned char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::size_t Base64LinesSize(std::size_t bytes) {
  if (bytes == 0) return 0;
  const std::size_t chars = (bytes + 2) / 3 * 4;
  return chars + (chars - 1) / kBase64Line * 2;
}

void AppendBase64Lines(std::string_view bytes, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + Base64LinesSize(bytes.size()));
  char* o = out.data() + at;
  auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left >= kLineBytes) {
    o = EncodeGroups(in, kLineBytes / 3, o);
    in += kLineBytes;
    left -= kLineBytes;
    if (left > 0) {
      *o++ = '\r';
      *o++ = '\n';
    }
  }
  o = EncodeGroups(in, left / 3, o);
  in += left / 3 * 3;
  left %= 3;
  if (left > 0) {
    const std::uint32_t v = static_cast<std::uint32_t>(in[0]) << 16 | (left == 2 ? in[1] << 8 : 0);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[v >> 12 & 63];
    *o++ = left == 2 ? kAlphabet[v >> 6 & 63] : '=';
    *o++ = '=';
  }
}

// One group of four characters at a time, as Go's decoder reads them: line
// breaks are skipped anywhere; "=" may stand only in the third or fourth
// place, a third-place "=" needs a fourth, and after the padding only line
// breaks may follow.
Result<std::string> DecodeBase64(std::string_view text) {
  auto* src = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::string out;
  out.resize(n / 4 * 3 + 3);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  std::size_t written = 0;
  std::size_t si = 0;
  while (si < n) {
    // A fast path for four characters of the alphabet in a row.
    if (si + 4 <= n) {
      const std::uint32_t a = kDecode.value[src[si]], b = kDecode.value[src[si + 1]],
                          c = kDecode.value[src[si + 2]], d = kDecode.value[src[si + 3]];
      if (((a | b | c | d) & 0xc0) == 0) {
        const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
        dst[written++] = static_cast<unsigned char>(v >> 16);
        dst[written++] = static_cast<unsigned char>(v >> 8);
        dst[written++] = static_cast<unsigned char>(v);
        si += 4;
        continue;
      }
    }
    std::uint32_t group[4] = {0, 0, 0, 0};
    std::size_t len = 4;
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == n) {
        if (j == 0) {
          out.resize(written);
          return out;
        }
        return Corrupt(si - j);
      }
      const unsigned char in = src[si++];
      const std::uint8_t v = kDecode.value[in];
      if (v != 0xff) {
        group[j] = v;
        continue;
      }
      if (LineBreak(in)) {
        --j;
        continue;
      }
      if (in != '=') return Corrupt(si - 1);
      // The padding: the end of the data.
      if (j < 2) return Corrupt(si - 1);
      if (j == 2) {
        while (si < n && LineBreak(src[si])) ++si;
        if (si == n) return Corrupt(n);
        if (src[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      while (si < n && LineBreak(src[si])) ++si;
      if (si < n) return Corrupt(si);
      len = j;
      break;
    }
    const std::uint32_t v = group[0] << 18 | group[1] << 12 | group[2] << 6 | group[3];
    dst[written++] = static_cast<unsigned char>(v >> 16);
    if (len >= 3) dst[written++] = static_cast<unsigned char>(v >> 8);
    if (len == 4) dst[written++] = static_cast<unsigned char>(v);
  }
  out.resize(written);
  return out;
}

}  // namespace platform::mime
