#include "platform/ui/AttributedString.hpp"

#include <algorithm>

namespace platform {

AttributedString& AttributedString::append(std::string text, std::optional<Font> font,
                                           std::optional<Color> color) {
  TextRun run;
  run.text = std::move(text);
  run.font = std::move(font);
  run.color = std::move(color);
  runs_.push_back(std::move(run));
  return *this;
}

AttributedString& AttributedString::append(TextRun run) {
  if (run.text.empty()) return *this;
  if (!runs_.empty() && runs_.back().sameAttributes(run))
    runs_.back().text += run.text;
  else
    runs_.push_back(std::move(run));
  return *this;
}

size_t AttributedString::length() const {
  size_t n = 0;
  for (const auto& r : runs_) n += r.text.size();
  return n;
}

AttributedString AttributedString::substring(size_t start, size_t end) const {
  AttributedString out;
  size_t offset = 0;
  for (const auto& r : runs_) {
    size_t rs = offset, re = offset + r.text.size();
    offset = re;
    size_t a = std::max(rs, start), b = std::min(re, end);
    if (a >= b) continue;
    TextRun piece = r;
    piece.text = r.text.substr(a - rs, b - a);
    out.append(std::move(piece));
  }
  return out;
}

const TextRun* AttributedString::runAt(size_t index) const {
  size_t offset = 0;
  for (const auto& r : runs_) {
    if (index < offset + r.text.size()) return &r;
    offset += r.text.size();
  }
  return nullptr;
}

void AttributedString::replaceCharacters(size_t start, size_t end, const std::string& text) {
  size_t len = length();
  start = std::min(start, len);
  end = std::clamp(end, start, len);
  TextRun inserted;
  if (const TextRun* at = start > 0 ? runAt(start - 1) : runAt(0)) inserted = *at;
  inserted.text = text;
  AttributedString out = substring(0, start);
  out.append(std::move(inserted));
  AttributedString tail = substring(end, len);
  for (auto& r : tail.runs_) out.append(std::move(r));
  runs_ = std::move(out.runs_);
}

std::string AttributedString::string() const {
  std::string s;
  for (const auto& r : runs_) s += r.text;
  return s;
}

bool AttributedString::empty() const {
  for (const auto& r : runs_)
    if (!r.text.empty()) return false;
  return true;
}

}  // namespace platform
