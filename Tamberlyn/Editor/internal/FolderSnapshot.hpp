// The files and links of a connection's folder as a save found them, kept as hard links in a
// hidden folder inside it: copies replace files by rename and clears unlink them, so the kept
// links still hold the old contents, and a save that fails half way puts every one back.
#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace tamberlyn::editor {

class FolderSnapshot {
 public:
  explicit FolderSnapshot(const std::filesystem::path& folder);
  ~FolderSnapshot();
  FolderSnapshot(const FolderSnapshot&) = delete;
  FolderSnapshot& operator=(const FolderSnapshot&) = delete;

  // Files and links the save made go; the kept ones come back under their names.
  void restore();

 private:
  std::filesystem::path folder_, kept_;
  // What was there, and what of it is kept.
  std::set<std::string> existing_, names_;
};

}  // namespace tamberlyn::editor
