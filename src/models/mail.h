// The request and reply records of the mail-send route, with their JSON
// bindings.
//
// Request:  {"requestId": "", "inputs": [{"callbackParameter": "",
//            "senderMail": "", "senderMailServer": "", "senderPassword": "",
//            "to": "", "subject": "", "content": "", "ssl": ""}, ...]}
// Reply:    {"resultCode":"0","resultMessage":"","results":{"outputs":
//            [{"callbackParameter":"","errorCode":"0","errorMessage":""}]}}
//
// With mail.mime a mail may also carry "html", "attachments" (a list of
// {"filename", "contentType", "content", "inline", "contentId"}), "cc",
// "bcc", "replyTo" and "headers" (an object of header field names and
// their string values); without it those keys are ignored like any other.
//
// Every value is a string apart from the lists, the nested "results"
// record and an attachment's "inline" (a bool); the codes are the strings "0" and "1". The reply's keys are
// written in the order of the fields below, every key always present.
#ifndef MAILNOTIFY_MODELS_MAIL_H_
#define MAILNOTIFY_MODELS_MAIL_H_

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/record.h"

namespace models {

// One mail of a request.
struct MailInputObj {
  std::string CallbackParameter;  // the caller's tag, copied into the outcome
  std::string SenderMail;         // the mail's own sender address (optional)
  std::string SenderMailServer;   // the mail's own SMTP server (optional)
  std::string SenderPassword;     // the mail's own account password (optional)
  std::string To;                 // recipients: "a@x.y,b@x.y", brackets allowed
  std::string Subject;
  std::string Content;
  std::string SSL;                // "Y" or "y" for implicit TLS on port 465
};

struct MailRequestObj {
  std::string RequestId;  // accepted and without effect
  std::vector<MailInputObj> Inputs;
};

// With mail.mime: a file sent with a mail. Content is Base64 (standard
// alphabet, padded; line breaks allowed); ContentType "" is
// application/octet-stream; an inline part (ContentId, for "cid:" in the
// HTML) goes with the HTML.
struct MailAttachmentObj {
  std::string Filename;
  std::string ContentType;
  std::string Content;
  bool Inline = false;
  std::string ContentId;
};

// With mail.mime: a mail with today's fields and the MIME ones. Cc and Bcc
// are lists like To; ReplyTo one address.
struct MailMimeInputObj : MailInputObj {
  std::string Html;
  std::vector<MailAttachmentObj> Attachments;
  std::string Cc;
  std::string Bcc;
  std::string ReplyTo;
  platform::json::StringPairs Headers;  // the caller's own header fields, in order
};

struct MailMimeRequestObj {
  std::string RequestId;
  std::vector<MailMimeInputObj> Inputs;
};

// The outcome of one mail: ErrorCode "0" and an empty ErrorMessage when the
// mail was handed over, else "1" and the failure text.
struct MailResultOutputObj {
  std::string CallbackParameter;
  std::string ErrorCode;
  std::string ErrorMessage;
};

struct MailResultOutputs {
  std::vector<MailResultOutputObj> Outputs;  // one per mail, in request order
};

// ResultCode "1" when any mail failed, the request had no mails or was
// rejected; ResultMessage then holds the last failure's text.
struct MailResultObj {
  std::string ResultCode;
  std::string ResultMessage;
  MailResultOutputs Results;
};

}  // namespace models

template <>
struct platform::json::Record<models::MailInputObj> {
  static constexpr std::string_view kName = "MailInputObj";
  static constexpr auto kFields = std::make_tuple(
      platform::json::Field("callbackParameter", &models::MailInputObj::CallbackParameter),
      platform::json::Field("senderMail", &models::MailInputObj::SenderMail),
      platform::json::Field("senderMailServer", &models::MailInputObj::SenderMailServer),
      platform::json::Field("senderPassword", &models::MailInputObj::SenderPassword),
      platform::json::Field("to", &models::MailInputObj::To),
      platform::json::Field("subject", &models::MailInputObj::Subject),
      platform::json::Field("content", &models::MailInputObj::Content),
      platform::json::Field("ssl", &models::MailInputObj::SSL));
};

template <>
struct platform::json::Record<models::MailRequestObj> {
  static constexpr std::string_view kName = "MailRequestObj";
  static constexpr auto kFields =
      std::make_tuple(platform::json::Field("requestId", &models::MailRequestObj::RequestId),
                      platform::json::Field("inputs", &models::MailRequestObj::Inputs));
};

template <>
struct platform::json::Record<models::MailAttachmentObj> {
  static constexpr std::string_view kName = "MailAttachmentObj";
  static constexpr auto kFields = std::make_tuple(
      platform::json::Field("filename", &models::MailAttachmentObj::Filename),
      platform::json::Field("contentType", &models::MailAttachmentObj::ContentType),
      platform::json::Field("content", &models::MailAttachmentObj::Content),
      platform::json::Field("inline", &models::MailAttachmentObj::Inline),
      platform::json::Field("contentId", &models::MailAttachmentObj::ContentId));
};

// The same name as today's mail record, so decoding errors and the
// blanking of senderPassword read the same.
template <>
struct platform::json::Record<models::MailMimeInputObj> {
  static constexpr std::string_view kName = "MailInputObj";
  static constexpr auto kFields = std::make_tuple(
      platform::json::Field("callbackParameter", &models::MailMimeInputObj::CallbackParameter),
      platform::json::Field("senderMail", &models::MailMimeInputObj::SenderMail),
      platform::json::Field("senderMailServer", &models::MailMimeInputObj::SenderMailServer),
      platform::json::Field("senderPassword", &models::MailMimeInputObj::SenderPassword),
      platform::json::Field("to", &models::MailMimeInputObj::To),
      platform::json::Field("subject", &models::MailMimeInputObj::Subject),
      platform::json::Field("content", &models::MailMimeInputObj::Content),
      platform::json::Field("ssl", &models::MailMimeInputObj::SSL),
      platform::json::Field("html", &models::MailMimeInputObj::Html),
      platform::json::Field("attachments", &models::MailMimeInputObj::Attachments),
      platform::json::Field("cc", &models::MailMimeInputObj::Cc),
      platform::json::Field("bcc", &models::MailMimeInputObj::Bcc),
      platform::json::Field("replyTo", &models::MailMimeInputObj::ReplyTo),
      platform::json::Field("headers", &models::MailMimeInputObj::Headers));
};

template <>
struct platform::json::Record<models::MailMimeRequestObj> {
  static constexpr std::string_view kName = "MailRequestObj";
  static constexpr auto kFields =
      std::make_tuple(platform::json::Field("requestId", &models::MailMimeRequestObj::RequestId),
                      platform::json::Field("inputs", &models::MailMimeRequestObj::Inputs));
};

template <>
struct platform::json::Record<models::MailResultOutputObj> {
  static constexpr std::string_view kName = "MailResultOutputObj";
  static constexpr auto kFields = std::make_tuple(
      platform::json::Field("callbackParameter", &models::MailResultOutputObj::CallbackParameter),
      platform::json::Field("errorCode", &models::MailResultOutputObj::ErrorCode),
      platform::json::Field("errorMessage", &models::MailResultOutputObj::ErrorMessage));
};

template <>
struct platform::json::Record<models::MailResultOutputs> {
  static constexpr std::string_view kName = "MailResultOutputs";
  static constexpr auto kFields =
      std::make_tuple(platform::json::Field("outputs", &models::MailResultOutputs::Outputs));
};

template <>
struct platform::json::Record<models::MailResultObj> {
  static constexpr std::string_view kName = "MailResultObj";
  static constexpr auto kFields =
      std::make_tuple(platform::json::Field("resultCode", &models::MailResultObj::ResultCode),
                      platform::json::Field("resultMessage", &models::MailResultObj::ResultMessage),
                      platform::json::Field("results", &models::MailResultObj::Results));
};

#endif  // MAILNOTIFY_MODELS_MAIL_H_
