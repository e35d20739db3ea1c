#include "cli/options.h"

#include <cstring>

#include "base/write_all.h"

namespace nozzlefetch::cli {

// A usage that cannot be written has nowhere else to go.
void printUsage(int fd) { static_cast<void>(base::writeAll(fd, kUsageText)); }

OptionSet makeOptionSet(Options& options, int fd) {
  OptionSet set("nozzlefetch", fd);
  set.addText("user", &options.user, "", "FTP username");
  set.addText("pw", &options.pw, "", "FTP password/access code");
  set.addText("ip", &options.ip, "", "Printer IP address");
  set.addText("out", &options.out, "./download", "Output directory");
  set.addInt32("port", &options.port, 990, "FTPS implicit TLS port");
  set.addBool("insecure-skip-verify", &options.insecureSkipVerify, false,
              "Skip TLS certificate verification");
  set.addBool("notui", &options.notui, false, "Disable terminal UI");
  set.addDuration("timeout", &options.timeout, std::chrono::seconds(30),
                  "Connection and operation timeout");
  set.hideValue("pw");
  set.setUsage([fd] { printUsage(fd); });
  return set;
}

std::vector<ValueSource> passwordSources(const std::vector<std::string>& args) {
  Options scratch;
  OptionSet set = makeOptionSet(scratch, -1);
  // A failed parse still records what it read before the failure.
  (void)set.parse(args);
  return set.sources("pw");
}

void concealPasswords(const std::vector<std::string>& args, char* const* argv) {
  std::vector<ValueSource> sources = passwordSources(args);
  // Also an argument that holds the access code without being read as it
  // ("--port --pw=x", "---pw=x", anything after a parse failure).
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::size_t offset = equalsFormValue(args[i], "pw");
    if (offset != std::string::npos) sources.push_back({i, offset});
  }
  for (const ValueSource& source : sources) {
    char* const argument = argv[source.argument];
    const std::size_t length = std::strlen(argument);
    if (source.offset < length) std::memset(argument + source.offset, 'x', length - source.offset);
  }
}

std::string shownUser(std::string_view user) { return hideEqualsFormValue(user, "pw"); }

}  // namespace nozzlefetch::cli
