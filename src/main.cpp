// mailnotify: a mail-notification service.
//
//   mailnotify [-c config-file] [-p http-port]
//
// Loads the configuration file (default "conf/default.json") and serves
// "/notification/mail/send" over HTTP until serving fails or a stop signal
// has drained it. Exit status: 2 after an option error or a request for
// help, 1 when the configuration cannot be loaded or serving fails; after a
// stop signal, the signal's own; the process never ends on its own with 0.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "models/config.h"
#include "platform/flags/flags.h"
#include "platform/log/log.h"

namespace {

// Option errors and the usage text go to stderr as they are, without the
// log's time stamp.
void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Supervisors commonly start services with a soft limit of 1,024 open
// files and a far higher hard one; every connection takes a descriptor, so
// the soft limit goes up to the hard one before anything is opened. If the
// system refuses, the service runs with what it has.
void RaiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  RaiseFileLimit();
  platform::flags::FlagSet flags(argc > 0 ? argv[0] : "mailnotify");
  const std::string* config_path = flags.String("c", "conf/default.json", "config file");
  const std::int64_t* port = flags.Int64("p", 0, "http port");
  platform::flags::ParseOutcome outcome =
      flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (outcome.help || !outcome.error.empty()) {
    WriteStderr((outcome.help ? std::string() : outcome.error + "\n") + flags.Usage());
    return 2;
  }

  // A start that failed must not look like a clean exit to a supervisor.
  if (platform::Error error = models::InitConfig(*config_path); error.failed()) {
    platform::log::Printf("init config fail : {} \n", error.text());
    return 1;
  }

  // Serving ends with a failure, which InitHttpServer has logged, or with a
  // stop signal, whose default effect ends the process inside it.
  api::InitHttpServer(*port);
  return 1;
}
