#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/option_set.h"

namespace nozzlefetch::cli {

/// The values of the command line, after parsing.
struct Options {
  std::string user;
  std::string pw;
  std::string ip;
  std::string out;
  int32_t port = 0;
  bool insecureSkipVerify = false;
  bool notui = false;
  std::chrono::nanoseconds timeout{0};
};

/// The help the user sees: nine lines, 433 bytes.
inline constexpr std::string_view kUsageText =
    "Usage:\n"
    "  nozzlefetch --user USERNAME --pw PASSWORD --ip 1.2.3.4 [options]\n"
    "\n"
    "Options:\n"
    "  --out PATH                Zielordner (default ./download)\n"
    "  --port PORT               FTPS implicit TLS Port (default 990)\n"
    "  --insecure-skip-verify    TLS-Zertifikat/SNI-Pruefung deaktivieren\n"
    "  --timeout DURATION        Verbindungs-/Operationstimeout (default 30s)\n"
    "  --notui                   Ohne Terminal-UI laufen und nur Logs/Summary ausgeben\n";

/// Writes the usage text to `fd` in one piece.
void printUsage(int fd);

/// The option set "nozzlefetch" with the eight options bound to `options`
/// (defaults assigned now), messages and usage text going to `fd`.
OptionSet makeOptionSet(Options& options, int fd);

/// Where the values of --pw sit in `args`, as the option set reads them.
/// Parses silently; an argument the parse never reaches is not included.
std::vector<ValueSource> passwordSources(const std::vector<std::string>& args);

/// Overwrites every --pw value in the process's own argument strings with
/// 'x', so the access code no longer shows in /proc/PID/cmdline or ps: the
/// values the parse reads, and every argument in "=" form with any number
/// of dashes wherever it stands ("--port --pw=x", "---pw=x").
/// `argv[i]` must hold the same text as `args[i]` (program name excluded).
void concealPasswords(const std::vector<std::string>& args, char* const* argv);

/// The user name as messages and the dashboard show it. A missing value lets
/// "--user --pw=secret" take "--pw=secret" as the name: a name that sets
/// --pw in "=" form has the value hidden, as option messages show it.
std::string shownUser(std::string_view user);

}  // namespace nozzlefetch::cli
