// Awkward targets of a list-file save, shared by the window's tests and velloran-harvest's -o: each
// row names the links made first, the name the user types and what the folder holds afterwards
// (a file's bytes, "link to X" for a link, "directory" for a folder). Every one must save.
#pragma once

#include <limits.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace listfile {

// Targets a save must still reach: the file a chain of links ends at, made when it is not there
// yet; a name as long as the folder allows, though the temporary file beside it has a longer one.
struct AwkwardTarget {
  std::vector<std::pair<std::string, std::string>> links;  // made first: name, what it points to
  std::string typed;
  std::map<std::string, std::string> after;  // the folder after the save
};

inline const std::string kSaved = "http://a.example/\r\n";
inline const std::string kLongest = std::string(NAME_MAX - 4, 'n') + ".txt";

inline const std::map<std::string, AwkwardTarget> kAwkwardTargets = {
    {"longest name", {{}, kLongest, {{kLongest, kSaved}}}},
    {"link to a file not there yet",
     {{{"link.txt", "new.txt"}},
      "link.txt",
      {{"link.txt", "link to new.txt"}, {"new.txt", kSaved}}}},
    {"relative links through a folder",
     {{{"link.txt", "sub/next.txt"}, {"sub/next.txt", "../new.txt"}},
      "link.txt",
      {{"link.txt", "link to sub/next.txt"},
       {"sub", "directory"},
       {"sub/next.txt", "link to ../new.txt"},
       {"new.txt", kSaved}}}},
};

// Everything below `folder`: each file's bytes, each link's target, each directory by name.
inline std::map<std::string, std::string> Snapshot(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().lexically_relative(folder).string();
    if (entry.is_symlink()) {
      entries[name] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      entries[name] = "directory";
    } else {
      std::ifstream file(entry.path(), std::ios::binary);
      entries[name].assign(std::istreambuf_iterator<char>(file), {});
    }
  }
  return entries;
}

inline void MakeLinks(const std::filesystem::path& folder, const AwkwardTarget& target) {
  for (const auto& [name, pointsTo] : target.links) {
    std::filesystem::create_directories((folder / name).parent_path());
    std::filesystem::create_symlink(pointsTo, folder / name);
  }
}

}  // namespace listfile
