#include "cli/summary.h"

#include "base/locale.h"
#include "base/strings.h"
#include "cli/write_all.h"

namespace nozzlefetch::cli {

std::string summaryText(const downloader::Summary& summary) {
  std::string text = base::format(
      "Summary:\n"
      "  Dateien gefunden: %d\n"
      "  Heruntergeladen:   %d\n"
      "  Uebersprungen:     %d\n"
      "  Fehlgeschlagen:    %d\n",
      summary.FilesFound, summary.Downloaded, summary.Skipped, summary.Failed);
  // Appended, not formatted: the folder may hold any byte.
  text += "  Zielordner:        ";
  text += summary.OutDir;
  text += '\n';
  return text;
}

void printSummary(const downloader::Summary& summary, int fd, bool terminalNeverWaits) {
  // The folder's name may hold bytes that a terminal outside UTF-8 must not get.
  const std::string text = summaryText(summary);
  writeAll(fd, base::isAsciiTerminal(fd) ? base::escapeNonAscii(text) : text, terminalNeverWaits);
}

}  // namespace nozzlefetch::cli
