// A command-line option parser.
//
// A FlagSet holds string and signed 64-bit integer options, each with a name,
// a default and a usage text, and parses an argument list by these rules:
//
// - An option is "-name" or "--name". Its value follows after "=" in the same
//   argument (it may be empty) or is the next argument, whatever it holds.
// - An option given more than once keeps its last value.
// - Parsing stops at the first argument that does not begin with "-", or is a
//   lone "-"; a lone "--" is consumed and also stops it. What follows is left
//   in `rest`.
// - "-h" and "-help" (also "--", also with "=value") ask for help, unless an
//   option of that name is declared.
// - An integer value is read by ParseInt64 (number.h).
//
// Failures come back as one message line, exactly:
//   "bad flag syntax: ARG"                     ("---x", "-=x", "--=x")
//   "flag provided but not defined: -NAME"
//   "flag needs an argument: -NAME"
//   "invalid value Q for flag -NAME: parse error"   (or ": value out of range"),
//     Q being the value as Quote (quote.h) writes it
// The caller prints the message, then Usage(), to the standard error stream.
#ifndef MAILNOTIFY_PLATFORM_FLAGS_FLAGS_H_
#define MAILNOTIFY_PLATFORM_FLAGS_FLAGS_H_

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::flags {

struct ParseOutcome {
  bool help = false;         // help was asked for: print Usage() alone
  std::string error;         // an option error's message line; empty if none
  std::vector<std::string> rest;  // the arguments after the point where parsing stopped
};

class FlagSet {
 public:
  // `program` is the name shown in the usage text's first line.
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Declare an option; the returned pointer holds its value and stays valid
  // as long as the FlagSet.
  std::string* String(std::string name, std::string value, std::string usage);
  std::int64_t* Int64(std::string name, std::int64_t value, std::string usage);

  // Parses `args` (the arguments after the program's name), storing values
  // as it goes. On an error or a help request it stops there.
  ParseOutcome Parse(const std::vector<std::string>& args);

  // "Usage of PROGRAM:\n" then, for each option by name,
  // "  -NAME KIND\n    \tUSAGE (default DEFAULT)\n"; the default is left out
  // when it is zero or empty, and is quoted for string options.
  std::string Usage() const;

 private:
  struct Option {
    std::string name;
    std::string usage;
    std::variant<std::string, std::int64_t> value;
    std::variant<std::string, std::int64_t> default_value;
  };

  Option* Find(std::string_view name);

  std::string program_;
  std::deque<Option> options_;  // a deque keeps the handed-out pointers valid
};

}  // namespace platform::flags

#endif  // MAILNOTIFY_PLATFORM_FLAGS_FLAGS_H_
