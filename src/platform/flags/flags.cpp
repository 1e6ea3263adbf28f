/*
 * Registers named text and integer options, fills them from a list of arguments and prints their
 * usage text. Registration hands back a pointer to the option's stored value, and Parse later
 * writes to that same place, so callers read the results through their pointers. Options must
 * therefore be registered before Parse runs. Parse stops at the first argument that is not an
 * option and returns the remainder, a help request or an error text in its outcome.
 */
#include "platform/flags/flags.h"

#include <algorithm>
#include <optional>

#include "platform/flags/number.h"
#include "platform/flags/quote.h"

namespace platform::flags {

std::string* FlagSet::String(std::string name, std::string value, std::string usage) {
  // The value goes in twice: Parse overwrites one copy, Usage reports the other as the default.
  // The returned pointer aims into options_, so its elements must not move when more are added.
  Option& option = options_.emplace_back(Option{std::move(name), std::move(usage), value, value});
  return &std::get<std::string>(option.value);
}

std::int64_t* FlagSet::Int64(std::string name, std::int64_t value, std::string usage) {
  Option& option = options_.emplace_back(Option{std::move(name), std::move(usage), value, value});
  return &std::get<std::int64_t>(option.value);
}

FlagSet::Option* FlagSet::Find(std::string_view name) {
  auto it = std::find_if(options_.begin(), options_.end(),
                         [&](const Option& option) { return option.name == name; });
  return it == options_.end() ? nullptr : &*it;
}

// Options are stored as they are met: a repeated one keeps its last value, and those before an
// error stay changed.
ParseOutcome FlagSet::Parse(const std::vector<std::string>& args) {
  ParseOutcome outcome;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option, or a lone "-"
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the options and is consumed
      ++i;
      break;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      outcome.error = "bad flag syntax: " + arg;
      return outcome;
    }
    ++i;

    std::optional<std::string_view> value;
    // Only the first "=" splits: "--a=b=c" sets a to "b=c", and "-a=" gives an empty value without
    // taking the next argument.
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    Option* option = Find(name);
    if (option == nullptr) {
      // Reached only when no option of that name is registered, so a program may define its own
      // "h" or "help".
      if (name == "h" || name == "help") {
        outcome.help = true;
      } else {
        outcome.error = "flag provided but not defined: -" + std::string(name);
      }
      return outcome;
    }
    if (!value) {
      if (i == args.size()) {
        outcome.error = "flag needs an argument: -" + std::string(name);
        return outcome;
      }
      // The next argument is taken even if it starts with a dash, so "-n -5" gives n the value -5.
      value = args[i++];
    }

    if (auto* text = std::get_if<std::string>(&option->value)) {
      *text = *value;
    } else if (platform::Error error = ParseInt64(*value, std::get<std::int64_t>(option->value));
               error.failed()) {
      outcome.error = "invalid value " + Quote(*value) + " for flag -" + std::string(name) + ": " + error.text();
      return outcome;
    }
  }
  outcome.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return outcome;
}

std::string FlagSet::Usage() const {
  std::vector<const Option*> sorted;
  for (const Option& option : options_) sorted.push_back(&option);
  std::sort(sorted.begin(), sorted.end(), [](const Option* a, const Option* b) { return a->name < b->name; });

  std::string out = "Usage of " + program_ + ":\n";
  for (const Option* option : sorted) {
    const auto* text = std::get_if<std::string>(&option->default_value);
    std::string line = "  -" + option->name + (text ? " string" : " int");
    line += "\n    \t";
    for (char c : option->usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    // An empty text or a zero number is left out as a default.
    if (text && !text->empty()) {
      line += " (default " + Quote(*text) + ")";
    } else if (!text && std::get<std::int64_t>(option->default_value) != 0) {
      line += " (default " + std::to_string(std::get<std::int64_t>(option->default_value)) + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace platform::flags
