#include "models/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "platform/json/reader.h"
#include "platform/log/log.h"
#include "platform/https/url.h"
#include "platform/webhooks/signature.h"

namespace models {
namespace {

// Guards the pointer only; the record it points to is never modified.
// Both are namespace-scope objects of this file, so they exist before main.
std::shared_mutex configLock;
std::shared_ptr<const GlobalConfig> globalConfig;

// "OP PATH: text of errno", the system's text with a lower-case first letter.
platform::Error SystemError(std::string_view op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return platform::Error(std::string(op) + " " + path + ": " + text);
}

platform::Error ReadWholeFile(const std::string& path, std::string& out) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SystemError("open", path, errno);

  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  platform::Error error;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = SystemError("read", path, errno);
      break;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return error;
}

// The characters with the Unicode White_Space property, UTF-8 encoded. Each
// encoding starts with a byte that begins a sequence, so a match at either
// end of the text is exactly the character a UTF-8 decoder finds there; an
// invalid byte matches none of them and so ends the trimming at that end.
constexpr std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

std::string_view TrimWhiteSpace(std::string_view text) {
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (std::string_view space : kWhiteSpace) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
      }
    }
  }
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (std::string_view space : kWhiteSpace) {
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
      }
    }
  }
  return text;
}

// A host name of letters, digits, "-" and "." (RFC 5321's Domain), or an
// address literal in brackets. Anything else, a blank or a line end above
// all, would change the greeting line the client sends.
bool IsGreetingName(std::string_view name) {
  if (name.size() > 255) return false;
  if (name.size() >= 3 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
    if (name.starts_with("IPv6:")) name.remove_prefix(5);
    return !name.empty() && name.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
  }
  if (name.empty() || name.front() == '.' || name.front() == '-') return false;
  return name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") ==
         std::string_view::npos;
}

// Dot-separated labels of letters, digits and inner hyphens, each 1 to 63
// long (RFC 1035 and RFC 6376's selector), 253 in all. Both the domain and
// the selector go into a DNS name and into the signature's tags, where a
// blank, a ";" or a line end would change what verifiers read.
bool IsDnsName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (label.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") !=
        std::string_view::npos) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

platform::Error ValidateDkim(const DkimConfig& key) {
  if (!IsDnsName(key.Domain)) {
    return platform::Error("mail.dkim.domain: must be a domain name");
  }
  if (!IsDnsName(key.Selector)) {
    return platform::Error("mail.dkim.selector: must be a DNS label or labels");
  }
  if (!key.Algorithm.empty() && key.Algorithm != "rsa-sha256" && key.Algorithm != "ed25519-sha256") {
    return platform::Error("mail.dkim.algorithm: must be rsa-sha256 or ed25519-sha256");
  }
  if (key.PrivateKeyFile.empty()) return platform::Error("mail.dkim.privateKeyFile: no file named");
  return platform::Error();
}

// The webhook's URL under the token URL's rule, its secret decodable (the
// texts never quote it), its events known, its waits at least a second.
platform::Error ValidateWebhook(const WebhookConfig& hook) {
  platform::Result<platform::https::Url> url = platform::https::ParseUrl(hook.Url);
  if (!url.ok()) return platform::Error("queue.webhook.url " + url.error().text());
  platform::Result<std::string> key = platform::webhooks::WebhookKey(hook.Secret);
  if (!key.ok()) return platform::Error("queue.webhook.secret " + key.error().text());
  for (const std::string& event : hook.Events) {
    if (!WebhookStatus(event)) {
      return platform::Error("queue.webhook.events: unknown event " + event +
                             " (mail.sent, mail.failed, mail.in_doubt, mail.cancelled, mail.deferred)");
    }
  }
  if (hook.FirstDelaySeconds == 0) return platform::Error("queue.webhook.firstDelaySeconds must be at least 1");
  if (hook.MaxDelaySeconds < hook.FirstDelaySeconds) {
    return platform::Error("queue.webhook.maxDelaySeconds must be at least queue.webhook.firstDelaySeconds");
  }
  return platform::Error();
}

}  // namespace

std::optional<std::string> WebhookStatus(std::string_view event) {
  static constexpr std::pair<std::string_view, const char*> kEvents[] = {
      {"mail.sent", "sent"},           {"mail.failed", "failed"},     {"mail.in_doubt", "in-doubt"},
      {"mail.cancelled", "cancelled"}, {"mail.deferred", "deferred"}};
  for (const auto& [name, status] : kEvents) {
    if (name == event) return std::string(status);
  }
  return std::nullopt;
}

platform::Error Validate(const GlobalConfig& config) {
  if (config.Http && config.Http->RequireToken && config.Http->Token.empty()) {
    return platform::Error("http.requireToken needs a non-empty http.token");
  }
  if (config.Http && config.Http->Idempotency) {
    if (config.Http->Idempotency->Seconds == 0) {
      return platform::Error("http.idempotency.seconds must be at least 1");
    }
    if (config.Http->Idempotency->MemoryBytes == 0) {
      return platform::Error("http.idempotency.memoryBytes must be at least 1");
    }
  }
  if (config.Mail) {
    const MailConfig& mail = *config.Mail;
    if (!mail.EhloName.empty() && !IsGreetingName(mail.EhloName)) {
      return platform::Error("mail.ehloName must be a host name or an address literal");
    }
    const std::string& mechanism = mail.AuthMechanism;
    if (!mechanism.empty() && mechanism != "plain" && mechanism != "login" && mechanism != "auto" &&
        mechanism != "xoauth2") {
      return platform::Error("mail.authMechanism must be plain, login, auto or xoauth2");
    }
    if (mechanism == "xoauth2" && !mail.OAuth2) {
      return platform::Error("mail.authMechanism xoauth2 needs mail.oauth2");
    }
    if (mail.OAuth2) {
      // The texts never quote the values: a URL may carry a tenant's name.
      platform::Result<platform::https::Url> url = platform::https::ParseUrl(mail.OAuth2->TokenUrl);
      if (!url.ok()) return platform::Error("mail.oauth2.tokenUrl " + url.error().text());
      if (mail.OAuth2->ClientId.empty()) return platform::Error("mail.oauth2.clientId must not be empty");
    }
    for (std::size_t i = 0; i < mail.Sender.size(); ++i) {
      const std::optional<SenderConfig>& sender = mail.Sender[i];
      if (sender && (sender->Port == 0 || sender->Port > 65535)) {
        return platform::Error("mail.sender[" + std::to_string(i) + "].port must be between 1 and 65535");
      }
    }
    if (mail.Reuse) {
      if (mail.Reuse->Sessions == 0) return platform::Error("mail.reuse.sessions must be at least 1");
      if (mail.Reuse->IdleSeconds == 0) return platform::Error("mail.reuse.idleSeconds must be at least 1");
      if (mail.Reuse->MailsPerSession == 0) {
        return platform::Error("mail.reuse.mailsPerSession must be at least 1");
      }
    }
    if (mail.Rate) {
      if (mail.Rate->Mails == 0) return platform::Error("mail.rate.mails must be at least 1");
      if (mail.Rate->Seconds == 0) return platform::Error("mail.rate.seconds must be at least 1");
      if (mail.Rate->MaxAccounts == 0) {
        return platform::Error("mail.rate.maxAccounts must be at least 1");
      }
    }
    if (mail.Retry) {
      const RetryConfig& retry = *mail.Retry;
      if (retry.Attempts == 0) return platform::Error("mail.retry.attempts must be at least 1");
      // Past 32 doublings a delay no longer fits any sensible maxSeconds.
      if (retry.Attempts > 32) return platform::Error("mail.retry.attempts must be at most 32");
      if (retry.FirstDelaySeconds == 0) {
        return platform::Error("mail.retry.firstDelaySeconds must be at least 1");
      }
      if (retry.MaxSeconds < retry.FirstDelaySeconds) {
        return platform::Error("mail.retry.maxSeconds must be at least mail.retry.firstDelaySeconds");
      }
    }
    for (const DkimConfig& key : mail.Dkim.items) {
      if (platform::Error error = ValidateDkim(key); error.failed()) return error;
    }
    if (mail.Failover) {
      if (mail.Sender.size() < 2) {
        return platform::Error("mail.failover needs a second entry in mail.sender");
      }
      for (std::size_t i = 1; i < mail.Sender.size(); ++i) {
        if (!mail.Sender[i] || mail.Sender[i]->Server.empty()) {
          return platform::Error("mail.failover needs a server in every entry of mail.sender");
        }
      }
    }
  }
  if (config.Queue) {
    const QueueConfig& queue = *config.Queue;
    const std::string& store = queue.Store;
    const bool sqlite = store.starts_with("sqlite:") && store.size() > 7;
    if (!sqlite && !store.starts_with("postgres://") && !store.starts_with("postgresql://")) {
      return platform::Error("queue.store must be sqlite:/PATH, postgres:// or postgresql://");
    }
    const std::pair<const char*, std::uint32_t> times[] = {
        {"lifetimeSeconds", queue.LifetimeSeconds},   {"firstDelaySeconds", queue.FirstDelaySeconds},
        {"maxDelaySeconds", queue.MaxDelaySeconds},   {"keepSeconds", queue.KeepSeconds},
        {"leaseSeconds", queue.LeaseSeconds},         {"maxScheduleSeconds", queue.MaxScheduleSeconds},
        {"maxQueued", queue.MaxQueued}};
    for (const auto& [key, value] : times) {
      if (value == 0) return platform::Error(std::string("queue.") + key + " must be at least 1");
    }
    if (queue.MaxDelaySeconds < queue.FirstDelaySeconds) {
      return platform::Error("queue.maxDelaySeconds must be at least queue.firstDelaySeconds");
    }
    if (queue.Mode != "ask" && queue.Mode != "always") {
      return platform::Error("queue.mode must be ask or always");
    }
    if (queue.Webhook) {
      if (platform::Error error = ValidateWebhook(*queue.Webhook); error.failed()) return error;
    }
  }
  return platform::Error();
}

platform::Error InitConfig(const std::string& path) {
  if (path.empty()) platform::log::Write("use -c to specify configuration file");

  // Only a missing file stops the load here; any other status failure shows
  // up again, with its own text, when the file is read.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    platform::log::Write("config file not found");
    return SystemError("stat", path, ENOENT);
  }

  std::string content;
  if (platform::Error error = ReadWholeFile(path, content); error.failed()) {
    platform::log::Printf("read file {} error {} \n", path, error.text());
    return error;
  }

  auto config = std::make_shared<GlobalConfig>();
  platform::Error error = platform::json::Decode(TrimWhiteSpace(content), *config);
  if (error.ok()) error = Validate(*config);
  if (error.failed()) {
    platform::log::Println("parse config file:", path, "fail:", error.text());
    return error;
  }

  std::unique_lock lock(configLock);
  globalConfig = std::move(config);
  platform::log::Println("read config file:", path, "successfully");
  return {};
}

std::shared_ptr<const GlobalConfig> Config() {
  std::shared_lock lock(configLock);
  return globalConfig;
}

}  // namespace models
