/*
 * Helpers that let drawing tests look inside rendered text: one drops the CSI sequences, one cuts
 * at newlines, and one walks the cut lines and tracks whether a colour is still open.
 */
#include "draw_test_support.h"

namespace nozzlefetch::tui::testing {

std::string stripCsi(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // The loop stops on the final byte, 0x40 to 0x7E, and the outer ++i steps past it.
      i += 2;
      while (i < text.size() && (text[i] < 0x40 || text[i] > 0x7E)) ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t newline = text.find('\n', start);
    lines.emplace_back(text.substr(start, newline == std::string_view::npos ? text.npos : newline - start));
    // Text ending in a newline gives an empty last line.
    if (newline == std::string_view::npos) return lines;
    start = newline + 1;
  }
}

bool everyLineResets(std::string_view text) {
  for (const std::string& line : splitLines(text)) {
    bool open = false;
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
      if (line[i] != '\x1b' || line[i + 1] != '[') continue;
      const std::size_t end = line.find('m', i);
      if (end == std::string::npos) return false;
      const std::string_view parameters = std::string_view(line).substr(i + 2, end - i - 2);
      // The last sequence on the line decides.
      open = !(parameters == "0" || parameters.empty());
      i = end;
    }
    if (open) return false;
  }
  return true;
}

}  // namespace nozzlefetch::tui::testing
