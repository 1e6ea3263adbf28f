/*
 * Turns the attachments of a request into checked, decoded MIME attachments, or into one error
 * naming the entry and field at fault. The filename and content-id checks return a fixed text, or
 * null when the value passes, and Fault puts the entry's index and field in front of it. The cheap
 * checks of an entry run before its Base64 is decoded. Entries are consumed as the loop goes, so
 * after an error the earlier ones in the caller's list are already emptied.
 */
#include "api/v1/mail/compose/attachments.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/http/ascii.h"
#include "platform/mime/base64.h"

namespace mail {

namespace {

// RFC 6838 section 4.2 keeps each name within 127 characters.
constexpr std::size_t kMaxTypeName = 127;

// Takes an unsigned char so that bytes from 0x80 up don't turn negative and count as below 32; a
// UTF-8 file name passes.
bool Control(unsigned char c) { return c < 32 || c == 127; }

// An RFC 2045 token: no blank, control character or tspecial.
bool Token(std::string_view s) {
  if (s.empty() || s.size() > kMaxTypeName) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool ContentType(std::string_view type) {
  std::size_t slash = type.find('/');
  // Splits at the first slash; a second one fails as a tspecial. Parameters fail too: "text/plain;
  // charset=utf-8" leaves a subtype holding ";".
  return slash != std::string_view::npos && Token(type.substr(0, slash)) && Token(type.substr(slash + 1));
}

const char* FilenameFault(std::string_view name) {
  if (name.empty()) return "is empty";
  if (name == "." || name == "..") return "must be a file name, not a path";
  for (char c : name) {
    if (c == '/' || c == '\\') return "must be a file name, not a path";
    if (Control(static_cast<unsigned char>(c))) return "must not contain control characters";
  }
  return nullptr;
}

const char* ContentIdFault(std::string_view id) {
  // Tested ahead of the loop, which would refuse CR and LF as well but with the general text. An
  // empty id passes both.
  if (id.find_first_of("\r\n") != std::string_view::npos) return "must not contain CR or LF";
  for (char c : id) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || c == '<' || c == '>') {
      return "must be printable ASCII without blanks, \"<\" or \">\"";
    }
  }
  return nullptr;
}

platform::Error Fault(std::size_t index, std::string_view field, std::string_view what) {
  return platform::Error(fmt::format("attachments[{}].{}: {}", index, field, what));
}

}  // namespace

platform::Result<std::vector<MimeAttachment>> ReadAttachments(
    std::vector<models::MailAttachmentObj>& attachments) {
  std::vector<MimeAttachment> out;
  out.reserve(attachments.size());
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    models::MailAttachmentObj& a = attachments[i];
    if (const char* fault = FilenameFault(a.Filename)) return Fault(i, "filename", fault);
    if (!a.ContentType.empty() && !ContentType(a.ContentType)) {
      return Fault(i, "contentType", "must be of the form type/subtype");
    }
    // A multipart needs a boundary and parts of its own, which one
    // attachment cannot carry.
    if (platform::http::EqualsIgnoreCase(std::string_view(a.ContentType).substr(0, 10), "multipart/")) {
      return Fault(i, "contentType", "must not be multipart/*: attach its parts one by one");
    }
    if (const char* fault = ContentIdFault(a.ContentId)) return Fault(i, "contentId", fault);
    platform::Result<std::string> bytes = platform::mime::DecodeBase64(a.Content);
    if (!bytes.ok()) return Fault(i, "content", bytes.error().text());
    // Swapping with a temporary frees the buffer at once, where clear() may keep its capacity.
    std::string().swap(a.Content);
    out.push_back(MimeAttachment{std::move(a.Filename), std::move(a.ContentType), std::move(*bytes),
                                 a.Inline, std::move(a.ContentId)});
  }
  return out;
}

}  // namespace mail
