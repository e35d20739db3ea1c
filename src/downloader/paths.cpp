/*
 * Turns remote names into local paths and answers what already stands there. Remote paths are
 * first resolved as text from "/", so ".." is used up before the output folder is put in front;
 * only then do stat, readdir and mkdir look at the disk. LocalNames caches the exact names of each
 * folder by case-folded key, and foldedTwin sets that cache against inode numbers to tell one file
 * reached by two spellings from two separate files. The cache stays right only if `added` is
 * called once a new name is on disk.
 */
#include "downloader/paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/strings.h"

// Copies over 2 GiB on 32-bit targets: stat and the .part writes need a
// 64-bit off_t, which the build asks for with _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) == 8, "64-bit file offsets needed (_FILE_OFFSET_BITS=64)");

namespace nozzlefetch::downloader {
namespace {

std::string_view trimOneLeadingSlash(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

// "/" + path without its one leading slash. Built by appending: GCC 12 at -O3
// reports a false -Wrestrict overlap for "/" + std::string(...).
std::string rooted(std::string_view path) {
  path = trimOneLeadingSlash(path);
  std::string out;
  out.reserve(path.size() + 1);
  out += '/';
  out += path;
  return out;
}

// Empty segments are visited too: "a//b" gives "a", "" and "b", a trailing slash gives a final "",
// and an empty path gives one "". Visitors have to handle them.
template <class Visit>
void forEachSegment(std::string_view path, Visit visit) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    visit(path.substr(start, end - start));
    if (slash == std::string_view::npos) return;
    start = slash + 1;
  }
}

// Any failed query counts as no directory. Without `followLinks` a link to a directory is not one
// either.
bool isDirectory(const std::string& path, bool followLinks) {
  struct stat info {};
  const int rc = followLinks ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  return rc == 0 && S_ISDIR(info.st_mode);
}

base::Error mkdirError(const std::string& path, int errnum) {
  return base::Error::wrap("mkdir " + path, base::errnoError(errnum));
}

}  // namespace

std::string cleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  forEachSegment(path, [&](std::string_view segment) {
    if (segment.empty() || segment == ".") return;
    if (segment == "..") {
      // A ".." cancels only a real segment before it. With none left it is dropped under a leading
      // "/" but kept in a relative path: "/a/../../b" becomes "/b", while "a/../../b" becomes
      // "../b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(segment);
      }
      return;
    }
    kept.push_back(segment);
  });
  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view segment : kept) {
    if (rooted || !out.empty()) out.push_back('/');
    out.append(segment);
  }
  if (out.empty()) return rooted ? "/" : ".";
  return out;
}

base::Result<std::string> cleanRemoteChild(std::string_view parent, std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) {
    return base::Error("entry name must be a relative FTP path segment");
  }
  if (name.find('/') != std::string_view::npos) {
    return base::Error("entry name must not contain path separators");
  }
  std::string base = cleanSlashPath(rooted(parent));
  if (base == ".") base = "/";
  // For a file in the root this builds "//name"; cleaning collapses the double slash.
  std::string child = cleanSlashPath(base + "/" + std::string(name));
  if (child == "." || child.empty() || child.front() != '/') {
    return base::Error("remote path escaped root");
  }
  bool traversal = false;
  forEachSegment(std::string_view(child).substr(1),
                 [&](std::string_view segment) { traversal |= segment == ".."; });
  if (traversal) return base::Error("remote path contains traversal");
  return child;
}

base::Result<std::string> localPath(std::string_view outDir, std::string_view remotePath) {
  // Rooting the path before cleaning stops ".." at "/": "../../x" becomes "/x", then "x" once the
  // slash is erased. The root itself leaves nothing and maps to `outDir`.
  std::string relative = cleanSlashPath(rooted(remotePath));
  relative.erase(0, 1);
  if (relative.empty()) return std::string(outDir);

  // A NUL byte would cut the name short at the system call and so name a
  // different file than the one checked here.
  bool unsafe = false;
  forEachSegment(relative, [&](std::string_view segment) {
    unsafe |= segment.empty() || segment == "." || segment == ".." ||
              segment.find('\\') != std::string_view::npos ||
              segment.find('\0') != std::string_view::npos;
  });
  if (unsafe) {
    return base::Error(base::format("unsafe remote path %s", base::quote(remotePath).c_str()));
  }

  std::string joined =
      outDir.empty() ? cleanSlashPath(relative)
                     : cleanSlashPath(std::string(outDir) + "/" + relative);
  if (joined.front() != '/') {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) {
      return base::Error::wrap("resolve local target", base::Error(ec.message(), ec));
    }
    joined = cleanSlashPath(cwd.string() + "/" + joined);
  }

  // The character after the prefix must be a slash: with `outDir` "/data/out", the path
  // "/data/out2/a" shares the prefix but has '2' there. The root is its own case, since "/a" has
  // no second slash to find.
  const bool inside = outDir == "/" || joined == outDir ||
                      (joined.size() > outDir.size() && joined.compare(0, outDir.size(), outDir) == 0 &&
                       joined[outDir.size()] == '/');
  if (!inside) return base::Error("local target escapes output directory");
  return joined;
}

std::optional<LocalFile> statLocal(const std::string& path) {
  struct stat info {};
  // A link whose target is missing fails here as well and so counts as nothing.
  if (::stat(path.c_str(), &info) != 0 || info.st_size < 0) return std::nullopt;
  return LocalFile{S_ISDIR(info.st_mode), static_cast<uint64_t>(info.st_size), info.st_dev,
                   info.st_ino};
}

bool sameSize(const std::optional<LocalFile>& found, uint64_t size) {
  return found && !found->Directory && found->Size == size;
}

bool sameSize(const std::string& path, uint64_t size) { return sameSize(statLocal(path), size); }

// Both branches must agree on plain letters, because a non-ASCII name can fold to an ASCII key:
// the Kelvin sign folds to "k".
std::string caseFoldKey(std::string_view name) {
  const bool ascii = std::all_of(name.begin(), name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string key(name);
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
  }
  utf8proc_uint8_t* folded = nullptr;
  const utf8proc_ssize_t length = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(name.data()),
      static_cast<utf8proc_ssize_t>(name.size()), &folded,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD));
  if (length < 0) return std::string(name);  // not UTF-8: only equal bytes match
  // utf8proc_map allocates the buffer with malloc and leaves it to the caller; the owner frees it
  // even if building the string throws.
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(folded, &std::free);
  return std::string(reinterpret_cast<const char*>(folded), static_cast<std::size_t>(length));
}

// The folder is read only when its cache entry is new. An unreadable folder is remembered too, so
// it keeps answering true without another attempt.
bool LocalNames::holds(const std::string& folder, const std::string& name) {
  auto [at, first] = folders_.try_emplace(folder);
  Folder& names = at->second;
  if (first) {
    DIR* dir = ::opendir(folder.c_str());
    names.readable = dir != nullptr;
    while (dir != nullptr) {
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) break;
      names.byKey[caseFoldKey(entry->d_name)].emplace_back(entry->d_name);
    }
    if (dir != nullptr) ::closedir(dir);
  }
  if (!names.readable) return true;
  const auto group = names.byKey.find(caseFoldKey(name));
  return group != names.byKey.end() &&
         std::find(group->second.begin(), group->second.end(), name) != group->second.end();
}

void LocalNames::added(const std::string& folder, const std::string& name) {
  const auto at = folders_.find(folder);
  // A folder not read yet needs no record: its first reading will find the name on disk. An
  // unreadable one has no names to update.
  if (at == folders_.end() || !at->second.readable) return;
  std::vector<std::string>& group = at->second.byKey[caseFoldKey(name)];
  if (std::find(group.begin(), group.end(), name) != group.end()) return;
  // Moved over a name that differs only in case: whether the disk kept that
  // name, the new one, or both, only the folder can tell.
  if (!group.empty()) {
    // Dropping the whole entry makes the next `holds` read the folder afresh.
    folders_.erase(at);
    return;
  }
  group.push_back(name);
}

// Suppose the disk ignores case and holds only "A.gcode". For `name` "a.gcode" both paths can be
// queried, but the folder lists no "a.gcode", so `ownCopy` is false and "A.gcode" is returned. Two
// listed names with different inodes are separate files and are passed over. In an unreadable
// folder `holds` is true for both, which leaves the inode test to decide.
std::optional<std::string> foldedTwin(LocalNames& names, const std::string& folder,
                                      const std::string& name, const LocalFile& found,
                                      const std::vector<std::string>& before, bool& ownCopy) {
  ownCopy = names.holds(folder, name);
  for (const std::string& earlier : before) {
    const std::optional<LocalFile> other = statLocal(folder + "/" + earlier);
    if (!other) continue;
    if (!ownCopy || !names.holds(folder, earlier) ||
        (other->Device == found.Device && other->Inode == found.Inode)) {
      return earlier;
    }
  }
  return std::nullopt;
}

base::Status makeDirectories(const std::string& path, unsigned mode) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return mkdirError(path, ENOTDIR);
  }
  // Trailing slashes are skipped so that the parent of "/a/b/" is "/a", not "/a/b".
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const std::size_t slash = path.rfind('/', end - 1);
  // The recursion ends at a path directly under "/" or one without a slash, and otherwise at the
  // first ancestor that exists. Parents are made before the folder itself, as mkdir creates one
  // level only.
  if (slash != std::string::npos && slash > 0) {
    base::Status parent = makeDirectories(path.substr(0, slash), mode);
    if (!parent.ok()) return parent;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    // Saved first, because the queries below may overwrite errno.
    const int errnum = errno;
    // Lost a race with another creator, or the path is a link to a directory.
    if (isDirectory(path, false) || isDirectory(path, true)) return {};
    return mkdirError(path, errnum);
  }
  return {};
}

}  // namespace nozzlefetch::downloader
