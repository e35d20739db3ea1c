#include "base/locale.h"

#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace nozzlefetch::base {
namespace {

// The name the C library resolves "" to for LC_CTYPE.
std::string_view localeName() {
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return "C";
}

}  // namespace

bool namesUtf8(std::string_view name) {
  std::string folded;
  for (const char c : name) {
    if (c == '-' || c == '_') continue;
    folded += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return folded.find("utf8") != std::string::npos;
}

bool readLocaleIsUtf8() {
  // setlocale and back rather than newlocale, which leaks its search path
  // when LOCPATH is set; called once at start, before any thread runs, so
  // the C library's character functions are back on the old locale at once.
  const char* current = ::setlocale(LC_CTYPE, nullptr);
  const std::string previous = current != nullptr ? current : "C";
  if (::setlocale(LC_CTYPE, "") == nullptr) return namesUtf8(localeName());
  const bool utf8 = namesUtf8(::nl_langinfo(CODESET));
  ::setlocale(LC_CTYPE, previous.c_str());
  return utf8;
}

bool localeIsUtf8() {
  static const bool utf8 = readLocaleIsUtf8();
  return utf8;
}

bool isAsciiTerminal(int fd) { return !localeIsUtf8() && ::isatty(fd) == 1; }

}  // namespace nozzlefetch::base
