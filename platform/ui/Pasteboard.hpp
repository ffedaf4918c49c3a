// Named pasteboards: whoever writes declares the types it offers and its owner (which clears
// what was there), then sets data per declared type. The general pasteboard is for copy and
// paste (the live host keeps it in step with the desktop's clipboard); the drag pasteboard
// carries what a drag offers. File URLs travel as "text/uri-list" data and are read back as a
// list of absolute paths, file URLs only. Main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

namespace PasteboardType {
inline const std::string string = "text/plain;charset=utf-8";
inline const std::string fileURL = "text/uri-list";
}  // namespace PasteboardType

namespace PasteboardName {
inline const std::string general = "general";
inline const std::string drag = "drag";
}  // namespace PasteboardName

class Pasteboard {
 public:
  // One pasteboard per name, for the life of the process.
  static std::shared_ptr<Pasteboard> general();
  static std::shared_ptr<Pasteboard> withName(const std::string& name);

  const std::string& name() const { return name_; }
  // Replaces the types and the owner and drops all data; returns the new change count.
  long declareTypes(std::vector<std::string> types, const void* owner);
  void clearContents() { declareTypes({}, nullptr); }
  const std::vector<std::string>& types() const;
  const void* owner() const { return owner_; }
  long changeCount() const { return changeCount_; }
  // The first of `types` this pasteboard offers.
  std::optional<std::string> availableTypeFromArray(const std::vector<std::string>& types) const;

  // Data of a declared type; false for a type that was not declared.
  bool setData(std::vector<std::uint8_t> data, const std::string& type);
  bool setString(const std::string& text, const std::string& type = PasteboardType::string);
  std::optional<std::vector<std::uint8_t>> dataForType(const std::string& type) const;
  std::optional<std::string> stringForType(const std::string& type = PasteboardType::string) const;

  // Declares the file-URL type (and the plain text of the list) with `owner` and writes the
  // paths as file URLs. Relative paths are left out.
  void writeFileURLs(const std::vector<std::filesystem::path>& paths, const void* owner = nullptr);
  // The file URLs offered, as absolute paths; other URLs and lines that are no URLs are skipped.
  std::vector<std::filesystem::path> readFileURLs() const;
  bool canReadFileURLs() const { return !readFileURLs().empty(); }

  // Called by a live host when another program's clipboard content replaces ours.
  void takeForeignContent(std::vector<std::string> types, std::vector<std::vector<std::uint8_t>> data);

 private:
  explicit Pasteboard(std::string name) : name_(std::move(name)) {}
  // The general pasteboard asks the host for the clipboard's content before it is read.
  void refresh() const;

  std::string name_;
  std::vector<std::string> types_;
  std::vector<std::optional<std::vector<std::uint8_t>>> data_;
  const void* owner_ = nullptr;
  long changeCount_ = 0;
};

// "text/uri-list" (RFC 2483): one URI a line, CRLF or LF, "#" lines are comments. Only file
// URLs with no host or "localhost" and an absolute path without NUL give a path.
std::vector<std::filesystem::path> fileURLsFromURIList(std::string_view list);
std::string uriListFromFileURLs(const std::vector<std::filesystem::path>& paths);

}  // namespace platform
