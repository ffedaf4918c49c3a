// A private XDG tree for a test's life: the variables xdg-open and xdg-mime read point into it,
// and the desktop's own names are unset so that xdg-open takes its generic way.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "platform/ui/Workspace.hpp"

namespace platform::webtest {

namespace fs = std::filesystem;

class DesktopTree {
 public:
  DesktopTree() {
    char pattern[] = "/tmp/web-desktop-XXXXXX";
    if (mkdtemp(pattern)) root_ = pattern;
    set("HOME", root_ / "home");
    set("XDG_DATA_HOME", root_ / "data");
    set("XDG_CONFIG_HOME", root_ / "config");
    set("XDG_DATA_DIRS", root_ / "system-data");
    set("XDG_CONFIG_DIRS", root_ / "system-config");
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION",
                             "MATE_DESKTOP_SESSION_ID", "XDG_SESSION_DESKTOP", "BROWSER"})
      unset(name);
    for (const char* folder : {"home", "data/applications", "config", "system-data", "system-config", "bin"})
      fs::create_directories(root_ / folder);
  }
  ~DesktopTree() {
    for (auto& [name, value] : saved_)
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }

  // A program that writes each of its arguments on a line of its own, then "--", to its log.
  fs::path recorder(const std::string& name) const {
    const fs::path program = root_ / "bin" / name;
    std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$0.log\"\n"
                              "echo -- >> \"$0.log\"\n";
    fs::permissions(program, fs::perms(0755));
    return program;
  }
  std::string log(const fs::path& recorder) const {
    std::ifstream in(recorder.string() + ".log", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The variables it sets, for a child's environment.
  std::map<std::string, std::string> environment() const {
    std::map<std::string, std::string> out;
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"})
      out[name] = getenv(name);
    return out;
  }
  // An entry for `program` in the user's applications, made the default for `type`.
  bool makeDefault(const std::string& entry, const fs::path& program, const std::string& type) const {
    std::ofstream(root_ / "data/applications" / entry)
        << "[Desktop Entry]\nType=Application\nName=" << entry << "\nExec=" << program.string()
        << " %u\nMimeType=" << type << ";\n";
    return Workspace::runTool({"xdg-mime", "default", entry, type}).has_value();
  }
  std::string defaultFor(const std::string& type) const {
    auto out = Workspace::runTool({"xdg-mime", "query", "default", type});
    std::string text = out.value_or("<failed>");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* value = getenv(name.c_str());
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  void set(const std::string& name, const fs::path& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
  }
  fs::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace platform::webtest
