#include "platform/ui/Pasteboard.hpp"

#include <algorithm>
#include <map>

#include "platform/foundation/URL.hpp"
#include "platform/ui/Application.hpp"

namespace platform {

namespace {

std::map<std::string, std::shared_ptr<Pasteboard>>& registry() {
  static auto* boards = new std::map<std::string, std::shared_ptr<Pasteboard>>();
  return *boards;
}

}  // namespace

std::shared_ptr<Pasteboard> Pasteboard::general() { return withName(PasteboardName::general); }

std::shared_ptr<Pasteboard> Pasteboard::withName(const std::string& name) {
  auto& slot = registry()[name];
  if (!slot) slot = std::shared_ptr<Pasteboard>(new Pasteboard(name));
  return slot;
}

void Pasteboard::refresh() const {
  if (name_ == PasteboardName::general)
    Application::shared().host().generalPasteboardWillBeRead(const_cast<Pasteboard&>(*this));
}

long Pasteboard::declareTypes(std::vector<std::string> types, const void* owner) {
  types_.clear();
  for (auto& t : types)
    if (std::find(types_.begin(), types_.end(), t) == types_.end()) types_.push_back(std::move(t));
  data_.assign(types_.size(), std::nullopt);
  owner_ = owner;
  ++changeCount_;
  if (name_ == PasteboardName::general) Application::shared().host().generalPasteboardChanged(*this);
  return changeCount_;
}

const std::vector<std::string>& Pasteboard::types() const {
  refresh();
  return types_;
}

std::optional<std::string> Pasteboard::availableTypeFromArray(const std::vector<std::string>& types) const {
  refresh();
  for (auto& t : types)
    if (std::find(types_.begin(), types_.end(), t) != types_.end()) return t;
  return std::nullopt;
}

bool Pasteboard::setData(std::vector<std::uint8_t> data, const std::string& type) {
  auto it = std::find(types_.begin(), types_.end(), type);
  if (it == types_.end()) return false;
  data_[it - types_.begin()] = std::move(data);
  if (name_ == PasteboardName::general) Application::shared().host().generalPasteboardChanged(*this);
  return true;
}

bool Pasteboard::setString(const std::string& text, const std::string& type) {
  return setData(std::vector<std::uint8_t>(text.begin(), text.end()), type);
}

std::optional<std::vector<std::uint8_t>> Pasteboard::dataForType(const std::string& type) const {
  refresh();
  auto it = std::find(types_.begin(), types_.end(), type);
  if (it == types_.end()) return std::nullopt;
  return data_[it - types_.begin()];
}

std::optional<std::string> Pasteboard::stringForType(const std::string& type) const {
  auto data = dataForType(type);
  if (!data) return std::nullopt;
  return std::string(data->begin(), data->end());
}

void Pasteboard::writeFileURLs(const std::vector<std::filesystem::path>& paths, const void* owner) {
  std::string list = uriListFromFileURLs(paths);
  declareTypes({PasteboardType::fileURL, PasteboardType::string}, owner);
  setString(list, PasteboardType::fileURL);
  setString(list, PasteboardType::string);
}

std::vector<std::filesystem::path> Pasteboard::readFileURLs() const {
  auto list = stringForType(PasteboardType::fileURL);
  return list ? fileURLsFromURIList(*list) : std::vector<std::filesystem::path>{};
}

void Pasteboard::takeForeignContent(std::vector<std::string> types, std::vector<std::vector<std::uint8_t>> data) {
  types_ = std::move(types);
  data_.assign(types_.size(), std::nullopt);
  for (size_t i = 0; i < data.size() && i < data_.size(); ++i) data_[i] = std::move(data[i]);
  owner_ = nullptr;
  ++changeCount_;
}

std::vector<std::filesystem::path> fileURLsFromURIList(std::string_view list) {
  std::vector<std::filesystem::path> out;
  while (!list.empty()) {
    size_t end = list.find('\n');
    std::string_view line = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    auto url = URL::parse(line);
    if (!url || url->scheme() != "file") continue;
    auto host = url->host();
    if (host && !host->empty() && *host != "localhost") continue;
    if (!percentDecode(url->percentEncodedPath())) continue;
    std::string path = url->path();
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) continue;
    out.emplace_back(std::move(path));
  }
  return out;
}

std::string uriListFromFileURLs(const std::vector<std::filesystem::path>& paths) {
  std::string list;
  for (auto& p : paths) {
    if (!p.is_absolute()) continue;
    list += "file://" + percentEncode(p.string(), "/") + "\r\n";
  }
  return list;
}

}  // namespace platform
