/*
 * Builds file content for tests and turns folders into maps that can be compared. treeOf() walks a
 * folder and reads each regular file through readFile() to hash it; partFilesOf() filters that
 * result by suffix.
 */
#include "tree.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace nozzlefetch::integration {

namespace fs = std::filesystem;

std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // Without i / 977 the bytes would repeat every 256 positions. With seed 0, byte 1 is 131 and
    // byte 2 is 262 & 255 = 6.
    out[i] = static_cast<char>((i * 131 + i / 977 + seed * 7) & 0xff);
  }
  return out;
}

void putFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // The slash stays: root "/t" and "/t/a" give "/a".
    const std::string rel = it->path().string().substr(root.size());
    // Tested first because is_directory() follows links.
    if (it->is_symlink()) {
      out[rel] = "link";
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      const std::string content = readFile(it->path().string());
      out[rel] = "file " + std::to_string(content.size()) + " " +
                 std::to_string(std::hash<std::string>{}(content));
    }
  }
  return out;
}

std::map<std::string, std::string> partFilesOf(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& [rel, what] : treeOf(root)) {
    // The size test keeps size() - 5 from wrapping below zero.
    if (rel.size() >= 5 && rel.compare(rel.size() - 5, 5, ".part") == 0) out[rel] = what;
  }
  return out;
}

}  // namespace nozzlefetch::integration
