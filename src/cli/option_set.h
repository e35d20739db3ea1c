#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nozzlefetch::cli {

/// Where a value was read from: the index of its argument and the byte
/// offset at which the value starts inside it (after "=", or 0).
struct ValueSource {
  std::size_t argument = 0;
  std::size_t offset = 0;
};

/// A named set of options read from an argument list. An option is written
/// with one or two dashes; its value follows "=" or comes as the next
/// argument (booleans take one only after "="). "--", a lone "-" or an
/// argument without a leading dash ends the options; what follows is not
/// read. The last of repeated options wins. Single-threaded.
class OptionSet {
 public:
  enum class Outcome { kParsed, kHelp, kFailed };

  /// Message lines go to `outputFd` (negative: nowhere).
  OptionSet(std::string name, int outputFd);

  /// Each add assigns `defaultValue` to `*target` and binds the option to it;
  /// `target` must outlive the set.
  void addText(std::string name, std::string* target, std::string defaultValue,
               std::string description);
  void addInt32(std::string name, int32_t* target, int32_t defaultValue,
                std::string description);
  void addBool(std::string name, bool* target, bool defaultValue, std::string description);
  void addDuration(std::string name, std::chrono::nanoseconds* target,
                   std::chrono::nanoseconds defaultValue, std::string description);

  /// Keeps the value of option `name` out of messages: an argument (or value)
  /// that sets it in "=" form, with any number of dashes, is shown with the
  /// value replaced by kHiddenValue.
  void hideValue(std::string name);

  /// Shows the usage; called after every message line and alone for a help
  /// request (-h, -help). Without one, nothing is shown.
  void setUsage(std::function<void()> usage);

  /// Parses `args` up to the end of the options and stops at the first
  /// failure, which writes one message line and then shows the usage.
  /// kHelp: -h or -help was given (usage shown, no message).
  [[nodiscard]] Outcome parse(const std::vector<std::string>& args);

  /// Every place a value of option `name` was taken from by parse, in order.
  std::vector<ValueSource> sources(std::string_view name) const;

  const std::string& name() const { return name_; }

 private:
  struct Option {
    std::string name;
    std::string description;
    bool isBool = false;
    /// Stores the value; returns the error text, or nullptr when accepted.
    std::function<const char*(std::string_view)> set;
    std::vector<ValueSource> sources;
  };

  void add(Option option);
  Option* find(std::string_view name);
  Outcome fail(const std::string& message);
  /// `text` as a message may show it: hidden values replaced.
  std::string shown(std::string_view text) const;
  /// Parses the option at args[*next] and advances *next past what it used.
  Outcome parseOne(const std::vector<std::string>& args, std::size_t* next);

  std::string name_;
  int outputFd_;
  std::function<void()> usage_;
  std::vector<Option> options_;
  std::vector<std::string> hidden_;
};

/// What a message shows in place of a hidden value.
inline constexpr std::string_view kHiddenValue = "***";

/// Where the value starts in `argument` when it sets option `name` in "="
/// form after one or more dashes ("-pw=x", "---pw=x"); npos otherwise.
std::size_t equalsFormValue(std::string_view argument, std::string_view name);

/// `text` with the value replaced by kHiddenValue when it sets option `name`
/// in "=" form (see equalsFormValue) with a value that is not empty; as it
/// is otherwise.
std::string hideEqualsFormValue(std::string_view text, std::string_view name);

}  // namespace nozzlefetch::cli
