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
  // A locale object of our own instead of setlocale: the process's locale,
  // which the C library's character functions follow, stays "C".
  const locale_t locale = ::newlocale(LC_CTYPE_MASK, "", locale_t{});
  if (locale == locale_t{}) return namesUtf8(localeName());
  const bool utf8 = namesUtf8(::nl_langinfo_l(CODESET, locale));
  ::freelocale(locale);
  return utf8;
}

bool localeIsUtf8() {
  static const bool utf8 = readLocaleIsUtf8();
  return utf8;
}

bool isAsciiTerminal(int fd) { return !localeIsUtf8() && ::isatty(fd) == 1; }

}  // namespace nozzlefetch::base
