// Benchmark driver for the FTPS client (not a test), run by
// bench/ftp_client_bench.sh:
//   ftp_fetch_bench fetch ADDRESS USER PASSWORD REMOTE_DIR OUT_DIR
//       mirrors REMOTE_DIR into OUT_DIR, one file after the other, and prints
//       files, bytes, seconds, milliseconds per file and MiB/s.
//   ftp_fetch_bench fetch-no-pipelining ...
//       the same without sending passive commands ahead.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ftp/client.h"
#include "ftp/client_internal.h"

namespace {

using nozzlefetch::ftp::Connection;
using nozzlefetch::ftp::EntryKind;

// One instance is passed by reference through the whole recursion. Bytes count each chunk written,
// even for a file that fails later; files counts only those that completed.
struct Totals {
  long files = 0;
  unsigned long long bytes = 0;
};

bool fetchFile(Connection& conn, const std::string& remote, const std::string& local, Totals& totals) {
  // The transfer is requested before the local file is opened, so a refused RETR neither creates
  // nor truncates anything on disk.
  auto stream = conn.Retr(remote);
  if (!stream.ok()) {
    std::fprintf(stderr, "%s: %s\n", remote.c_str(), stream.error().message().c_str());
    return false;
  }
  const int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(local.c_str());
    return false;
  }
  std::vector<char> buffer(32 * 1024);
  bool ok = true;
  while (true) {
    auto n = (*stream)->read(buffer);
    if (!n.ok()) {
      std::fprintf(stderr, "%s: %s\n", remote.c_str(), n.error().message().c_str());
      ok = false;
      break;
    }
    if (*n == 0) break;
    // A short write counts as a failure too, and its chunk is not added to the byte total.
    if (::write(fd, buffer.data(), *n) != static_cast<ssize_t>(*n)) {
      ok = false;
      break;
    }
    totals.bytes += *n;
  }
  ::close(fd);
  // The close result counts as well: a transfer whose data was read to the end can still be
  // reported as failed here. It also runs after a read or write error.
  if (auto status = (*stream)->close(); !status.ok()) {
    std::fprintf(stderr, "%s: %s\n", remote.c_str(), status.error().message().c_str());
    ok = false;
  }
  if (ok) ++totals.files;
  return ok;
}

// Walks the tree depth first over a single connection. A failed file or subfolder makes the result
// false, but its siblings are still fetched.
bool mirror(Connection& conn, const std::string& remote, const std::string& local, Totals& totals) {
  auto entries = conn.List(remote);
  if (!entries.ok()) {
    std::fprintf(stderr, "list %s: %s\n", remote.c_str(), entries.error().message().c_str());
    return false;
  }
  ::mkdir(local.c_str(), 0755);
  bool ok = true;
  for (const auto& entry : entries->Entries) {
    // Names become parts of local paths, so those that could lead out of the output folder are
    // skipped; following "." would also recurse without end.
    if (entry.Name.empty() || entry.Name == "." || entry.Name == ".." ||
        entry.Name.find('/') != std::string::npos) {
      continue;
    }
    // The root is special-cased to avoid a double slash: "/" and "a" give "/a", while "/x" and "a"
    // give "/x/a".
    const std::string child = (remote == "/" ? "" : remote) + "/" + entry.Name;
    if (entry.Kind == EntryKind::Folder) {
      // The recursive call stands to the left of &&, so an earlier failure cannot short-circuit it
      // away.
      ok = mirror(conn, child, local + "/" + entry.Name, totals) && ok;
    } else if (entry.Kind == EntryKind::File) {
      ok = fetchFile(conn, child, local + "/" + entry.Name, totals) && ok;
    }
  }
  return ok;
}

// Expects args as address, user, password, remote folder and output folder. The clock starts
// before dialling and stops after Quit, so the connection set-up and login are part of the
// reported time.
int fetch(const std::vector<std::string>& args, bool pipelining, bool early_close = true) {
  const auto start = std::chrono::steady_clock::now();
  nozzlefetch::ftp::DialKnobs knobs;
  knobs.pipelining = pipelining;
  knobs.early_close = early_close;
  // The host is the address up to its last colon: "host:990" gives "host". Without a colon rfind
  // returns npos and substr keeps the whole text.
  auto conn = nozzlefetch::ftp::dialWithKnobs(args[0], {args[0].substr(0, args[0].rfind(':')), true},
                                              std::chrono::seconds(30), {}, knobs);
  if (!conn.ok()) {
    std::fprintf(stderr, "connect: %s\n", conn.error().message().c_str());
    return 1;
  }
  if (auto status = (*conn)->Login(args[1], args[2]); !status.ok()) {
    std::fprintf(stderr, "login: %s\n", status.error().message().c_str());
    return 1;
  }
  Totals totals;
  const bool ok = mirror(**conn, args[3], args[4], totals);
  (void)(*conn)->Quit();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // With no completed files the time per file prints as 0.0 instead of dividing by zero.
  std::printf("files=%ld bytes=%llu seconds=%.3f ms_per_file=%.3f MiB_per_s=%.1f\n", totals.files,
              totals.bytes, seconds, totals.files > 0 ? seconds * 1000 / static_cast<double>(totals.files) : 0.0,
              static_cast<double>(totals.bytes) / (1024.0 * 1024.0) / seconds);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Six arguments are the mode and its five operands; the mode is dropped, so fetch() sees the
  // address at index 0.
  if (args.size() == 6 && args[0] == "fetch") return fetch({args.begin() + 1, args.end()}, true);
  // Keeps pipelining on and turns only early_close off, which isolates the effect of that one
  // knob.
  if (args.size() == 6 && args[0] == "fetch-late-close") return fetch({args.begin() + 1, args.end()}, true, false);
  if (args.size() == 6 && args[0] == "fetch-no-pipelining") return fetch({args.begin() + 1, args.end()}, false);
  std::fprintf(stderr, "usage: ftp_fetch_bench fetch|fetch-no-pipelining ADDRESS USER PASSWORD REMOTE_DIR OUT_DIR\n");
  return 2;
}
