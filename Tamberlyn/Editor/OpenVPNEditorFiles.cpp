// The files a connection's configuration names, copied into its folder under their fixed names or
// removed from it, and the snapshot of that folder that undoes a failed save.
#include "Tamberlyn/Editor/OpenVPNEditor.hpp"

#include <stdlib.h>
#include <fstream>
#include <iterator>
#include <span>

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "CorvantisCore/Core/FileHelpers.hpp"
#include "Tamberlyn/Connections/ConnectionFiles.hpp"
#include "Tamberlyn/Editor/internal/FolderSnapshot.hpp"
#include "platform/foundation/AtomicFile.hpp"
#include "platform/ui/PathControl.hpp"

namespace tamberlyn {

using platform::PathControl;

namespace {

// A control that no longer exists gives the same result as one with no URL, and both store methods
// answer either case by removing the command and its file.
std::optional<std::filesystem::path> urlOf(const std::weak_ptr<PathControl>& control) {
  auto p = control.lock();
  return p ? p->url() : std::nullopt;
}

// The lexical comparison settles equal paths without touching the disk. The second test catches
// two spellings of one file, for instance through a link. An error, such as a target that does not
// exist yet, counts as different, so the copy goes ahead.
bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.lexically_normal() == b.lexically_normal()) return true;
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

// Copies `from` to `to` (mode 0700) so that a failure leaves the old file in place.
bool copyInto(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return false;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  return platform::writeFileAtomically(
      to, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0700);
}

}  // namespace

// Keeps the old files as hard links in a temporary folder inside the connection's own folder,
// which keeps the links and the later renames on one file system. A link preserves the old
// contents only as long as files are replaced under their name and not rewritten in place.
editor::FolderSnapshot::FolderSnapshot(const std::filesystem::path& folder) : folder_(folder) {
  std::string pattern = (folder / ".saving-XXXXXX").string();
  // mkdtemp writes the final name into the pattern itself, so the pattern is read only after the
  // call. If it fails, kept_ stays empty, and restore and the destructor then do nothing.
  if (!::mkdtemp(pattern.data())) return;
  kept_ = pattern;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename();
    const auto status = it->symlink_status(ec);
    if (ec || it->path() == kept_ || name == "config.conf") continue;
    if (!std::filesystem::is_regular_file(status) && !std::filesystem::is_symlink(status)) continue;
    // The name is recorded before the link is tried. A file whose link fails is then still known
    // as an old one, and restore does not delete it as newly made.
    existing_.insert(name.string());
    std::error_code linked;
    std::filesystem::create_hard_link(it->path(), kept_ / name, linked);
    if (!linked) names_.insert(name.string());
  }
}

editor::FolderSnapshot::~FolderSnapshot() {
  std::error_code ec;
  if (!kept_.empty()) std::filesystem::remove_all(kept_, ec);
}

void editor::FolderSnapshot::restore() {
  if (kept_.empty()) return;
  std::error_code ec;
  // New files are collected first and removed after the walk, so the folder does not change under
  // the iterator.
  std::vector<std::filesystem::path> made;
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename();
    const auto status = it->symlink_status(ec);
    if (ec || it->path() == kept_ || name == "config.conf" || existing_.count(name.string())) continue;
    if (std::filesystem::is_regular_file(status) || std::filesystem::is_symlink(status)) made.push_back(it->path());
  }
  for (const auto& path : made) std::filesystem::remove(path, ec);
  // The rename replaces a changed file or brings back a deleted one. Where the folder still has
  // the very same file, POSIX rename leaves both names, and the destructor clears the kept one.
  for (const auto& name : names_) std::filesystem::rename(kept_ / name, folder_ / name, ec);
}

const std::string& OpenVPNEditor::referencedFileName(const std::string& command) {
  // Static because a reference is returned, which must stay valid after the call when no command
  // matches.
  static const std::string none;
  for (const auto& [name, file] : ConnectionFiles::referencedFileNames())
    if (name == command) return file;
  return none;
}

// The command goes in every case, its file only when the path is relative and lies inside the
// folder. With the folder /a/b, "../x.key" becomes /a/x.key, whose relative form begins with "..",
// so that file stays.
void OpenVPNEditor::removeReferencedFile(const std::string& command, corvantis::OpenVPNConfiguration& configuration,
                                         bool meta) {
  const auto written = meta ? configuration.getFirstParameterOfMetaCommand(command)
                            : configuration.getFirstParameter(command);
  const auto folder = configuration.parentDirectoryURL();
  if (written && !written->empty() && (*written)[0] != '/' && folder) {
    // Containment after ".." and links in the folders are resolved; the last component may be a
    // link, which goes itself, never its target.
    std::error_code ec;
    const auto base = std::filesystem::weakly_canonical(*folder, ec);
    const std::filesystem::path joined = (*folder / *written).lexically_normal();
    const auto parent = std::filesystem::weakly_canonical(joined.parent_path(), ec);
    const std::filesystem::path target = parent / joined.filename();
    const auto relative = target.lexically_relative(base);
    const bool inside = !ec && !joined.filename().empty() && !relative.empty() && *relative.begin() != "..";
    const auto status = std::filesystem::symlink_status(target, ec);
    if (inside && !ec && (std::filesystem::is_regular_file(status) || std::filesystem::is_symlink(status)))
      std::filesystem::remove(target, ec);
  }
  if (meta) configuration.removeMetaCommand(command);
  else configuration.removeCommand(command);
}

std::optional<std::string> OpenVPNEditor::storeReferencedFile(const std::string& command,
                                                              const std::weak_ptr<PathControl>& pathControl,
                                                              const std::string& fileName,
                                                              const std::optional<std::string>& direction,
                                                              corvantis::OpenVPNConfiguration& configuration) {
  const auto url = urlOf(pathControl);
  const auto folder = configuration.parentDirectoryURL();
  // No chosen file, a file that has vanished and a configuration without a folder are all handled
  // as a cleared field. That is a success, so no name is returned.
  if (!url || !corvantis::isFileAndExists(*url) || !folder) {
    removeReferencedFile(command, configuration);
    return std::nullopt;
  }
  const std::filesystem::path target = *folder / fileName;
  // A file already in its place is not copied onto itself. A failed copy returns the name for the
  // alert before the command is changed.
  if (!sameFile(*url, target) && !copyInto(*url, target)) return fileName;
  if (direction) configuration.setCommand(command, {fileName, *direction});
  else configuration.setCommand(command, {fileName});
  return std::nullopt;
}

std::optional<std::string> OpenVPNEditor::storeScriptFile(const std::string& metaCommand,
                                                          const std::weak_ptr<PathControl>& pathControl,
                                                          corvantis::OpenVPNConfiguration& configuration) {
  const auto url = urlOf(pathControl);
  const auto folder = configuration.parentDirectoryURL();
  if (!url || !corvantis::isFileAndExists(*url) || !folder) {
    removeReferencedFile(metaCommand, configuration, true);
    return std::nullopt;
  }
  // Scripts keep their own file name, while the other files take the fixed name the caller passes.
  const std::string name = url->filename().string();
  const std::filesystem::path target = *folder / name;
  if (sameFile(*url, target)) return std::nullopt;
  if (!copyInto(*url, target)) return name;
  configuration.setMetaCommand(metaCommand, {name});
  return std::nullopt;
}

}  // namespace tamberlyn
