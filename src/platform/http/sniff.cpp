/*
 * Guesses a content type from the first bytes of a body. DetectContentType tries markup first,
 * then a table of masked byte signatures, then the MP4 box layout, and the first match decides.
 * When none fits, a scan for control bytes chooses between plain text and a generic binary type,
 * so there is an answer even for empty data.
 */
#include "platform/http/sniff.h"

#include <algorithm>
#include <cstdint>

namespace platform::http {
namespace {

constexpr std::size_t kSniffLength = 512;

bool IsWhiteSpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Tab, line feed, form feed, carriage return and escape (0x1b) are left out because text may hold
// them. Bytes from 0x80 up are not binary either, so UTF-8 text stays text.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// HTML: one of these tags, letter case ignored, then a blank or ">".
bool MatchesHtml(std::string_view data) {
  static constexpr std::string_view kTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
      "<TABLE",         "<A",    "<STYLE", "<TITLE", "<B",     "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view tag : kTags) {
    // A byte must follow the tag, so "<P" at the very end of the data does not count.
    if (data.size() <= tag.size()) continue;
    bool same = true;
    // The tags are stored in upper case, so only the data needs folding.
    for (std::size_t i = 0; i < tag.size() && same; ++i) same = Upper(data[i]) == tag[i];
    if (!same) continue;
    // This check keeps a short tag from matching a longer word: "<PRE>" starts with "<P", but "R"
    // follows.
    char next = data[tag.size()];
    if (next == ' ' || next == '>') return true;
  }
  return false;
}

// A byte pattern under a mask; "\xff" in the mask means the byte must match.
struct MaskedSignature {
  // Must be as long as `pattern`, since Matches indexes both with the same counter.
  std::string_view mask;
  std::string_view pattern;
  std::string_view type;
};

using namespace std::string_view_literals;

// The sv suffix keeps the zero bytes inside a pattern, where a plain C string would end at the
// first one. Some literals are split, as before "AIFF", because the hex escape would otherwise
// swallow the "A" as another digit.
constexpr MaskedSignature kSignatures[] = {
    {"\xff\xff\xff\xff\xff"sv, "%PDF-"sv, "application/pdf"},
    {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"sv, "%!PS-Adobe-"sv, "application/postscript"},
    {"\xff\xff"sv, "\xfe\xff"sv, "text/plain; charset=utf-16be"},
    {"\xff\xff"sv, "\xff\xfe"sv, "text/plain; charset=utf-16le"},
    {"\xff\xff\xff"sv, "\xef\xbb\xbf"sv, "text/plain; charset=utf-8"},
    {"\xff\xff\xff\xff"sv, "\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\xff\xff\xff\xff"sv, "\x00\x00\x02\x00"sv, "image/x-icon"},
    {"\xff\xff"sv, "BM"sv, "image/bmp"},
    {"\xff\xff\xff\xff\xff\xff"sv, "GIF87a"sv, "image/gif"},
    {"\xff\xff\xff\xff\xff\xff"sv, "GIF89a"sv, "image/gif"},
    {"\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "image/webp"},
    {"\xff\xff\xff\xff\xff\xff\xff\xff"sv, "\x89PNG\x0d\x0a\x1a\x0a"sv, "image/png"},
    {"\xff\xff\xff"sv, "\xff\xd8\xff"sv, "image/jpeg"},
    {"\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv, "FORM\x00\x00\x00\x00" "AIFF"sv,
     "audio/aiff"},
    {"\xff\xff\xff"sv, "ID3"sv, "audio/mpeg"},
    {"\xff\xff\xff\xff\xff"sv, "OggS\x00"sv, "application/ogg"},
    {"\xff\xff\xff\xff\xff\xff\xff\xff"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
    {"\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv, "RIFF\x00\x00\x00\x00" "AVI "sv,
     "video/avi"},
    {"\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv, "RIFF\x00\x00\x00\x00WAVE"sv,
     "audio/wave"},
    {"\xff\xff\xff\xff"sv, "\x1a\x45\xdf\xa3"sv, "video/webm"},
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "application/vnd.ms-fontobject"},
    {"\xff\xff\xff\xff"sv, "\x00\x01\x00\x00"sv, "font/ttf"},
    {"\xff\xff\xff\xff"sv, "OTTO"sv, "font/otf"},
    {"\xff\xff\xff\xff"sv, "ttcf"sv, "font/collection"},
    {"\xff\xff\xff\xff"sv, "wOFF"sv, "font/woff"},
    {"\xff\xff\xff\xff"sv, "wOF2"sv, "font/woff2"},
    {"\xff\xff\xff"sv, "\x1f\x8b\x08"sv, "application/x-gzip"},
    {"\xff\xff\xff\xff"sv, "PK\x03\x04"sv, "application/zip"},
    {"\xff\xff\xff\xff\xff\xff\xff"sv, "Rar!\x1a\x07\x00"sv, "application/x-rar-compressed"},
    {"\xff\xff\xff\xff\xff\xff\xff\xff"sv, "Rar!\x1a\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\xff\xff\xff\xff"sv, "\x00\x61\x73\x6d"sv, "application/wasm"},
};

bool Matches(const MaskedSignature& sig, std::string_view data) {
  if (data.size() < sig.pattern.size()) return false;
  for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
    auto byte = static_cast<unsigned char>(data[i]);
    auto mask = static_cast<unsigned char>(sig.mask[i]);
    // Only the data is masked, so where the mask is zero the pattern must be zero too. In the RIFF
    // entries this lets the four bytes after "RIFF" hold any value.
    if ((byte & mask) != static_cast<unsigned char>(sig.pattern[i])) return false;
  }
  return true;
}

// Needs at least four bytes. Each goes through unsigned char first, because a negative char would
// sign-extend and spoil the higher bytes.
std::uint32_t BigEndian32(std::string_view b) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[3]));
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool MatchesMp4(std::string_view data) {
  // Twelve bytes hold the box size, the "ftyp" mark and the first brand.
  if (data.size() < 12) return false;
  std::uint32_t box_size = BigEndian32(data);
  // The caller has cut the data to 512 bytes, so a larger box is refused. The check also keeps
  // each offset in the loop below inside the data.
  if (box_size % 4 != 0 || data.size() < box_size) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // A box size of 24 gives brands at offsets 8, 16 and 20. Three letters are compared, so "mp41"
  // and "mp42" both match.
  for (std::size_t i = 8; i < box_size; i += 4) {
    if (i == 12) continue;  // the minor version, not a brand
    if (data.substr(i, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLength);
  std::size_t first = 0;
  while (first < data.size() && IsWhiteSpace(static_cast<unsigned char>(data[first]))) ++first;
  // Leading blanks are skipped for markup only; signatures and the MP4 test need their bytes at
  // the very start of the data.
  std::string_view markup = data.substr(first);
  if (MatchesHtml(markup)) return "text/html; charset=utf-8";
  if (markup.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  for (const MaskedSignature& sig : kSignatures) {
    if (Matches(sig, data)) return sig.type;
  }
  if (MatchesMp4(data)) return "video/mp4";
  // Scanning `markup` instead of `data` gives the same result, as none of the skipped blanks is a
  // binary byte.
  bool binary = std::any_of(markup.begin(), markup.end(), [](char c) {
    return IsBinaryByte(static_cast<unsigned char>(c));
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace platform::http
