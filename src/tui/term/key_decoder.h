#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nozzlefetch::tui::term {

/// How long an ESC waits for a following byte before it counts as the Esc key.
inline constexpr int kLoneEscapeMillis = 50;

/// How long a bracketed paste may go without data before its end is taken as
/// lost: a paste start whose end never comes must not swallow every key for
/// good. A terminal sends a paste in one burst.
inline constexpr int kPasteIdleMillis = 300;

/// Turns the bytes a terminal sends in raw mode into key names (see KeyMsg).
/// Chunks may split a sequence or a character anywhere. Unknown sequences and
/// everything inside a bracketed paste are dropped.
class KeyDecoder {
 public:
  /// The keys completed by `bytes`, in order; an unfinished tail is held.
  std::vector<std::string> feed(std::string_view bytes);
  /// True while bytes are held that a later byte may complete.
  bool pending() const { return !held_.empty(); }
  /// No byte came for kLoneEscapeMillis: a held lone ESC is "esc", ESC + one
  /// byte an Alt key; anything else held is dropped.
  std::vector<std::string> flush();
  /// True inside a bracketed paste, whose bytes are dropped.
  bool pasting() const { return pasting_; }
  /// No byte came for kPasteIdleMillis inside a paste: keys count again.
  void endPaste() { pasting_ = false; }

 private:
  void emit(std::vector<std::string>& keys, std::string key) const;

  std::string held_;
  bool pasting_ = false;
};

}  // namespace nozzlefetch::tui::term
