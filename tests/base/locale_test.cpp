/*
 * Checks how UTF-8 is recognised from the environment and from a bare name. The first test sets
 * the three locale variables for each row through scoped objects, which put the old values back
 * before the next row; the second gives names straight to namesUtf8.
 */
#include "base/locale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace nozzlefetch::base {
namespace {

using Value = std::optional<std::string>;

// Sets (or, for nullopt, removes) one environment variable for a scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const Value& value) : name_(name) {
    // Copied before set runs, since changing the environment may invalidate the pointer from
    // getenv. A variable that was not set leaves saved_ empty, and the destructor then removes it
    // again.
    if (const char* old = std::getenv(name)) saved_ = old;
    set(value);
  }
  ~ScopedVariable() { set(saved_); }
  // A copy would restore the variable a second time, at the wrong moment.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void set(const Value& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Only the pointer is kept, so the name must outlive the object, as a literal does.
  const char* name_;
  Value saved_;
};

// The variable that names the locale decides, as for the C library; a locale
// the system lacks is judged by its name.
TEST(LocaleTest, Utf8FromTheCharacterSetOfTheNamedLocale) {
  struct Case {
    const char* name;
    // nullopt removes the variable while "" sets it to nothing, and the rows use both.
    Value all, ctype, lang;
    bool utf8;
  };
  const std::vector<Case> cases = {
      {"C", "C", std::nullopt, "C.UTF-8", false},
      {"POSIX", "POSIX", std::nullopt, std::nullopt, false},
      {"C.UTF-8", "C.UTF-8", "C", "C", true},
      {"LC_ALL empty: LC_CTYPE decides", "", "C.UTF-8", "C", true},
      {"LC_CTYPE over LANG", std::nullopt, "C", "C.UTF-8", false},
      {"LANG alone", std::nullopt, std::nullopt, "C.UTF-8", true},
      {"nothing set is C", std::nullopt, std::nullopt, std::nullopt, false},
      {"lacking, named UTF-8", "xx_XX.UTF-8", std::nullopt, std::nullopt, true},
      {"lacking, named utf8", "xx_XX.utf8", std::nullopt, std::nullopt, true},
      {"lacking, named Latin-1", "xx_XX.ISO-8859-1", std::nullopt, "C.UTF-8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three are set or removed for each row, so nothing from the environment of the test run
    // decides a result.
    const ScopedVariable all("LC_ALL", c.all);
    const ScopedVariable ctype("LC_CTYPE", c.ctype);
    const ScopedVariable lang("LANG", c.lang);
    EXPECT_EQ(readLocaleIsUtf8(), c.utf8);
  }
}

TEST(LocaleTest, NamesOfUtf8) {
  for (const char* name : {"UTF-8", "utf8", "en_US.UTF-8", "de_DE.utf8@euro", "UTF_8"}) {
    EXPECT_TRUE(namesUtf8(name)) << name;
  }
  for (const char* name : {"ANSI_X3.4-1968", "ISO-8859-1", "C", "", "UTF-16"}) {
    EXPECT_FALSE(namesUtf8(name)) << name;
  }
}

}  // namespace
}  // namespace nozzlefetch::base
