// ReadAttachments: a request's attachments, checked and decoded, for
// BuildMimeMessage (mime_message.h).
//
// Each attachment is checked in list order, field by field, and the first
// fault is the error, as "attachments[N].FIELD: WHAT" (N from 0):
//   filename     empty; or a path or not a plain name: "/", "\", a control
//                character (CR and LF included), "." or ".."
//   contentType  not "type/subtype" of RFC 2045 tokens ("" is allowed: it
//                stands for application/octet-stream), or multipart/*
//   contentId    CR or LF; or anything but printable ASCII without blanks,
//                "<" and ">" (it is written as "<id>")
//   content      Base64 that does not decode (platform/mime/base64.h): the
//                decoder's "illegal base64 data at input byte N"
// Each Base64 text is released once decoded.
#ifndef MAILNOTIFY_API_V1_MAIL_COMPOSE_ATTACHMENTS_H_
#define MAILNOTIFY_API_V1_MAIL_COMPOSE_ATTACHMENTS_H_

#include <vector>

#include "api/v1/mail/compose/mime_message.h"
#include "models/mail.h"
#include "platform/error.h"

namespace mail {

platform::Result<std::vector<MimeAttachment>> ReadAttachments(
    std::vector<models::MailAttachmentObj>& attachments);

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_COMPOSE_ATTACHMENTS_H_
