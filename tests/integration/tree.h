#pragma once

#include <map>
#include <string>

namespace nozzlefetch::integration {

/// Bytes of `size` that differ from position to position (and by `seed`), so
/// a shifted or truncated copy never compares equal.
std::string pattern(std::size_t size, unsigned seed = 0);

/// Writes `content` to `path`, creating parent folders.
void putFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);

/// Everything below `root` (not following links): relative path → "dir",
/// "link" or "file SIZE HASH" (so a failed comparison prints short lines).
std::map<std::string, std::string> treeOf(const std::string& root);

/// Relative paths below `root` that end in ".part".
std::map<std::string, std::string> partFilesOf(const std::string& root);

}  // namespace nozzlefetch::integration
