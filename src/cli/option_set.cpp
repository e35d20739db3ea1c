/*
 * Reads command-line options into variables the caller owns. Each typed add stores the default and
 * wraps parsing and assignment in a setter, so parse() and parseOne() handle all types alike apart
 * from booleans. Options and hidden names must be registered before parse(), which records where
 * each accepted value stood for sources(). Failures go through fail(), and text that may carry a
 * hidden value passes through shown() first.
 */
#include "cli/option_set.h"

#include <optional>
#include <utility>
#include <variant>

#include "base/strings.h"
#include "base/write_all.h"
#include "cli/value_parsers.h"

namespace nozzlefetch::cli {

OptionSet::OptionSet(std::string name, int outputFd)
    : name_(std::move(name)), outputFd_(outputFd) {}

void OptionSet::add(Option option) { options_.push_back(std::move(option)); }

void OptionSet::addText(std::string name, std::string* target, std::string defaultValue,
                        std::string description) {
  *target = std::move(defaultValue);
  // The setter captures the target pointer, not the set, so the binding still holds after the set
  // is moved or returned by value.
  add({std::move(name), std::move(description), false,
       [target](std::string_view value) -> const char* {
         target->assign(value);
         return nullptr;
       },
       {}});
}

void OptionSet::addInt32(std::string name, int32_t* target, int32_t defaultValue,
                         std::string description) {
  *target = defaultValue;
  add({std::move(name), std::move(description), false,
       [target](std::string_view value) -> const char* {
         const auto parsed = parseInt32(value);
         // A rejected value leaves the target as it was, with the default or an earlier accepted
         // value.
         if (const auto* error = std::get_if<ValueError>(&parsed)) return valueErrorText(*error);
         *target = std::get<int32_t>(parsed);
         return nullptr;
       },
       {}});
}

void OptionSet::addBool(std::string name, bool* target, bool defaultValue,
                        std::string description) {
  *target = defaultValue;
  // The true marks a boolean: parseOne() then never takes the next argument as its value.
  add({std::move(name), std::move(description), true,
       [target](std::string_view value) -> const char* {
         const std::optional<bool> parsed = parseBool(value);
         if (!parsed) return valueErrorText(ValueError::kSyntax);
         *target = *parsed;
         return nullptr;
       },
       {}});
}

void OptionSet::addDuration(std::string name, std::chrono::nanoseconds* target,
                            std::chrono::nanoseconds defaultValue, std::string description) {
  *target = defaultValue;
  add({std::move(name), std::move(description), false,
       [target](std::string_view value) -> const char* {
         const auto parsed = parseDuration(value);
         if (!parsed) return valueErrorText(ValueError::kSyntax);
         *target = *parsed;
         return nullptr;
       },
       {}});
}

void OptionSet::hideValue(std::string name) { hidden_.push_back(std::move(name)); }

void OptionSet::setUsage(std::function<void()> usage) { usage_ = std::move(usage); }

// The first option of that name wins. The pointer leads into options_, so a later add() may
// invalidate it.
OptionSet::Option* OptionSet::find(std::string_view name) {
  for (Option& option : options_) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

std::vector<ValueSource> OptionSet::sources(std::string_view name) const {
  for (const Option& option : options_) {
    if (option.name == name) return option.sources;
  }
  return {};
}

OptionSet::Outcome OptionSet::fail(const std::string& message) {
  // A message that cannot be written changes nothing: the usage is still shown and the outcome is
  // still kFailed.
  static_cast<void>(base::writeAll(outputFd_, message + "\n"));
  if (usage_) usage_();
  return Outcome::kFailed;
}

std::string OptionSet::shown(std::string_view text) const {
  for (const std::string& name : hidden_) {
    std::string hidden = hideEqualsFormValue(text, name);
    if (hidden != text) return hidden;
  }
  return std::string(text);
}

OptionSet::Outcome OptionSet::parse(const std::vector<std::string>& args) {
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    // The size test covers both an empty argument and a lone "-", and lets parseOne() read arg[1].
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
    const Outcome outcome = parseOne(args, &next);
    // Options read before a failure or help request keep their new values; nothing is rolled back.
    if (outcome != Outcome::kParsed) return outcome;
  }
  return Outcome::kParsed;
}

OptionSet::Outcome OptionSet::parseOne(const std::vector<std::string>& args, std::size_t* next) {
  const std::string& arg = args[*next];
  const std::size_t dashes = arg[1] == '-' ? 2 : 1;
  std::string_view name = std::string_view(arg).substr(dashes);
  // At most two dashes are stripped, so "---pw=x" leaves "-pw=x" and is refused here. The whole
  // argument goes into the message, hence shown().
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return fail("bad flag syntax: " + base::visible(shown(arg)));
  }

  // The argument counts as used from here on, even if it fails below.
  ValueSource source{(*next)++, 0};
  std::optional<std::string_view> value;
  // The first "=" after the name's first character separates the value.
  if (const std::size_t equals = name.find('=', 1); equals != std::string_view::npos) {
    value = name.substr(equals + 1);
    // The offset counts from the start of the argument, dashes included: "--port=990" gives 2 + 4
    // + 1 = 7, the position of the first 9.
    source.offset = dashes + equals + 1;
    name = name.substr(0, equals);
  }

  Option* option = find(name);
  if (option == nullptr) {
    // Reached only when no option has this name, so a registered "help" or "h" would take
    // precedence.
    if (name == "help" || name == "h") {
      if (usage_) usage_();
      return Outcome::kHelp;
    }
    // Only the name is shown; a value after "=" was already cut off.
    return fail("flag provided but not defined: -" + base::visible(name));
  }

  if (option->isBool) {
    // Alone, a boolean option means true.
    const std::string_view text = value.value_or("true");
    if (const char* error = option->set(text)) {
      return fail("invalid boolean value " + base::quote(shown(text)) + " for -" + option->name +
                  ": " + error);
    }
  } else {
    if (!value) {
      if (*next >= args.size()) return fail("flag needs an argument: -" + option->name);
      // The next argument is taken whatever it looks like, even with a leading dash: "--user
      // --pw=x" makes "--pw=x" the user. The source now points to that argument instead of the
      // option's.
      source = {(*next)++, 0};
      value = args[source.argument];
    }
    if (const char* error = option->set(*value)) {
      return fail("invalid value " + base::quote(shown(*value)) + " for flag -" + option->name +
                  ": " + error);
    }
  }
  // Reached only for accepted values. A boolean given alone has no text in the arguments, so it
  // leaves no source.
  if (value) option->sources.push_back(source);
  return Outcome::kParsed;
}

std::size_t equalsFormValue(std::string_view argument, std::string_view name) {
  const std::size_t dashes = argument.find_first_not_of('-');
  // No leading dash, an empty argument and one of dashes only have no value to find.
  if (dashes == 0 || dashes == std::string_view::npos) return std::string_view::npos;
  const std::string_view rest = argument.substr(dashes);
  // The size test comes first because it keeps the index of the "=" check in range. For "-pw=x"
  // and "pw" the result is 1 + 2 + 1 = 4, where x stands.
  if (rest.size() <= name.size() || rest.compare(0, name.size(), name) != 0 ||
      rest[name.size()] != '=') {
    return std::string_view::npos;
  }
  return dashes + name.size() + 1;
}

std::string hideEqualsFormValue(std::string_view text, std::string_view name) {
  const std::size_t value = equalsFormValue(text, name);
  if (value == std::string_view::npos || value == text.size()) return std::string(text);
  // Everything up to and including "=" stays, so "--pw=abc" becomes "--pw=***" and the length of
  // the value does not show.
  return std::string(text.substr(0, value)) + std::string(kHiddenValue);
}

}  // namespace nozzlefetch::cli
