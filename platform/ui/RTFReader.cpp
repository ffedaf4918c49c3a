#include "platform/ui/RTFReader.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

#include "platform/foundation/UTF8.hpp"

namespace platform {

namespace {

constexpr int kMaxDepth = 64;

// Windows-1252's characters 0x80 to 0x9F; the rest of the byte range is Latin-1.
constexpr char32_t kCp1252[32] = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                  0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

// A lone surrogate (from a \u escape) is no character.
void appendScalar(std::string& out, char32_t c) { appendUTF8(out, c >= 0xD800 && c < 0xE000 ? 0xFFFD : c); }

enum class Destination { text, skip, fontTable, colorTable, fieldInstruction, fieldResult };

struct State {
  Destination destination = Destination::text;
  int font = 0;
  int halfPoints = 24;
  bool bold = false, italic = false, underline = false;
  int color = 0;
  TextAlignment alignment = TextAlignment::natural;
  int unicodeSkip = 1;
  bool field = false;  // inside a \field group
  int fieldId = -1;     // which field's instruction or result
};

struct FontEntry {
  bool mono = false;
  std::string name;
};

class Reader {
 public:
  explicit Reader(std::string_view data) : in_(data) {}

  std::optional<AttributedString> read() {
    if (in_.substr(0, 5) != "{\\rtf") return std::nullopt;
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c == '{') {
        ++pos_;
        if (stack_.size() >= kMaxDepth) return std::nullopt;
        stack_.push_back(state_);
        pendingStar_ = false;
        continue;
      }
      if (c == '}') {
        ++pos_;
        endGroup();
        if (stack_.empty()) break;
        continue;
      }
      if (c == '\\') {
        controlWord();
        continue;
      }
      ++pos_;
      if (c == '\r' || c == '\n') continue;
      if (skipFallback_ > 0) {
        --skipFallback_;
        continue;
      }
      text(std::string(1, c));
    }
    return out_;
  }

 private:
  void endGroup() {
    if (stack_.empty()) return;
    State inner = state_;
    state_ = stack_.back();
    stack_.pop_back();
    if (inner.destination == Destination::fontTable && state_.destination != Destination::fontTable) fontEntry_.reset();
    if (inner.destination == Destination::fieldInstruction && state_.destination != Destination::fieldInstruction)
      fieldURL_[inner.fieldId] = parseHyperlink(instruction_[inner.fieldId]);
  }

  static std::optional<std::string> parseHyperlink(const std::string& instruction) {
    std::string_view s = instruction;
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    if (s.substr(0, 9) != "HYPERLINK") return std::nullopt;
    size_t open = s.find('"');
    if (open == std::string_view::npos) return std::nullopt;
    size_t close = s.find('"', open + 1);
    if (close == std::string_view::npos || close == open + 1) return std::nullopt;
    return std::string(s.substr(open + 1, close - open - 1));
  }

  void controlWord() {
    ++pos_;  // the backslash
    if (pos_ >= in_.size()) return;
    char c = in_[pos_];
    if (!std::isalpha(static_cast<unsigned char>(c))) {
      ++pos_;
      switch (c) {
        case '\\': case '{': case '}': literal(std::string(1, c)); break;
        case '~': literal("\u00A0"); break;
        case '\'': hexByte(); break;
        case '*': pendingStar_ = true; break;
        case '\n': case '\r': literal("\n"); break;
        default: break;  // "\-" and other symbols
      }
      return;
    }
    size_t start = pos_;
    while (pos_ < in_.size() && std::isalpha(static_cast<unsigned char>(in_[pos_])) && pos_ - start < 32) ++pos_;
    std::string word(in_.substr(start, pos_ - start));
    while (pos_ < in_.size() && std::isalpha(static_cast<unsigned char>(in_[pos_]))) ++pos_;
    bool hasParam = false, negative = false;
    long param = 0;
    if (pos_ < in_.size() && in_[pos_] == '-') negative = true, ++pos_;
    int digits = 0;
    while (pos_ < in_.size() && std::isdigit(static_cast<unsigned char>(in_[pos_]))) {
      if (digits++ < 10) param = param * 10 + (in_[pos_] - '0');
      hasParam = true;
      ++pos_;
    }
    if (negative) param = -param;
    if (pos_ < in_.size() && in_[pos_] == ' ') ++pos_;
    apply(word, hasParam, static_cast<long>(std::clamp(param, -2147483647L, 2147483647L)));
  }

  void apply(const std::string& w, bool hasParam, long p) {
    auto on = [&] { return !hasParam || p != 0; };
    if (state_.destination == Destination::skip) return;
    // "\*" marks a destination we may not know: skipped unless it is a link's instruction.
    if (pendingStar_) {
      pendingStar_ = false;
      if (w != "fldinst") return void(state_.destination = Destination::skip);
    }
    if (w == "fonttbl") return void(state_.destination = Destination::fontTable);
    if (w == "colortbl") {
      state_.destination = Destination::colorTable;
      colors_.clear();
      current_ = {};
      return;
    }
    if (w == "info" || w == "stylesheet" || w == "pict" || w == "header" || w == "footer" || w == "object" ||
        w == "headerl" || w == "headerr" || w == "footerl" || w == "footerr")
      return void(state_.destination = Destination::skip);
    if (w == "field") {
      state_.field = true;
      state_.fieldId = ++fields_;
      return;
    }
    if (w == "fldinst") return void(state_.destination = Destination::fieldInstruction);
    if (w == "fldrslt") return void(state_.destination = Destination::fieldResult);
    if (state_.destination == Destination::fontTable) {
      if (w == "f" && hasParam) fontEntry_ = static_cast<int>(p);
      if (w == "fmodern" && fontEntry_) fonts_[*fontEntry_].mono = true;
      return;
    }
    if (state_.destination == Destination::colorTable) {
      int v = static_cast<int>(std::clamp(p, 0L, 255L));
      if (w == "red") current_.r = v;
      else if (w == "green") current_.g = v;
      else if (w == "blue") current_.b = v;
      return;
    }
    if (w == "f") state_.font = static_cast<int>(p);
    else if (w == "fs") state_.halfPoints = hasParam && p > 0 ? static_cast<int>(std::min(p, 1000L)) : 24;
    else if (w == "b") state_.bold = on();
    else if (w == "i") state_.italic = on();
    else if (w == "ul") state_.underline = on();
    else if (w == "ulnone") state_.underline = false;
    else if (w == "cf") state_.color = static_cast<int>(p);
    else if (w == "plain") state_.font = 0, state_.halfPoints = 24, state_.bold = state_.italic = state_.underline = false, state_.color = 0;
    else if (w == "pard") state_.alignment = TextAlignment::natural;
    else if (w == "ql") state_.alignment = TextAlignment::left;
    else if (w == "qc") state_.alignment = TextAlignment::center;
    else if (w == "qr") state_.alignment = TextAlignment::right;
    else if (w == "qj") state_.alignment = TextAlignment::justified;
    else if (w == "par" || w == "line") literal("\n");
    else if (w == "tab") literal("\t");
    else if (w == "emdash") literal("\u2014");
    else if (w == "endash") literal("\u2013");
    else if (w == "bullet") literal("\u2022");
    else if (w == "lquote") literal("\u2018");
    else if (w == "rquote") literal("\u2019");
    else if (w == "ldblquote") literal("\u201C");
    else if (w == "rdblquote") literal("\u201D");
    else if (w == "uc") state_.unicodeSkip = static_cast<int>(std::clamp(p, 0L, 8L));
    else if (w == "u" && hasParam) {
      long cp = p < 0 ? p + 65536 : p;
      std::string s;
      appendScalar(s, static_cast<char32_t>(std::clamp(cp, 0L, 0xFFFFL)));
      literal(s);
      skipFallback_ = state_.unicodeSkip;
    }
  }

  void hexByte() {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      if (pos_ >= in_.size() || !std::isxdigit(static_cast<unsigned char>(in_[pos_]))) return;
      char h = static_cast<char>(std::tolower(static_cast<unsigned char>(in_[pos_++])));
      v = v * 16 + (h <= '9' ? h - '0' : h - 'a' + 10);
    }
    if (skipFallback_ > 0) {
      --skipFallback_;
      return;
    }
    char32_t c = v >= 0x80 && v < 0xA0 ? kCp1252[v - 0x80] : static_cast<char32_t>(v);
    std::string s;
    appendScalar(s, c);
    text(s);
  }

  // Text from an escape: never a fallback character to skip.
  void literal(const std::string& s) {
    skipFallback_ = 0;
    text(s);
  }

  void text(const std::string& s) {
    switch (state_.destination) {
      case Destination::skip: return;
      case Destination::fontTable:
        if (fontEntry_) {
          for (char c : s) {
            if (c == ';') continue;
            fonts_[*fontEntry_].name += c;
          }
          auto& e = fonts_[*fontEntry_];
          if (e.name.find("Mono") != std::string::npos || e.name.find("Courier") != std::string::npos) e.mono = true;
        }
        return;
      case Destination::colorTable:
        for (char c : s)
          if (c == ';') {
            colors_.push_back(current_);
            current_ = {};
          }
        return;
      case Destination::fieldInstruction:
        if (instruction_[state_.fieldId].size() < 4096) instruction_[state_.fieldId] += s;
        return;
      case Destination::text:
      case Destination::fieldResult: break;
    }
    TextRun run;
    double size = state_.halfPoints / 2.0;
    bool mono = fonts_.count(state_.font) && fonts_[state_.font].mono;
    Font font = mono ? Font::monospacedSystemFont(size) : Font::systemFont(size);
    if (state_.bold) font = font.withWeight(FontWeight::bold);
    if (state_.italic) font = font.withItalic(true);
    run.font = font;
    if (state_.color > 0 && static_cast<size_t>(state_.color) < colors_.size()) {
      const Rgb& c = colors_[static_cast<size_t>(state_.color)];
      run.color = Color::rgba(c.r / 255.0, c.g / 255.0, c.b / 255.0);
    }
    run.underline = state_.underline;
    if (state_.destination == Destination::fieldResult) {
      auto it = fieldURL_.find(state_.fieldId);
      if (it != fieldURL_.end() && it->second) run.link = it->second;
    }
    run.alignment = state_.alignment;
    run.text = s;
    out_.append(std::move(run));
  }

  struct Rgb {
    int r = 0, g = 0, b = 0;
  };

  std::string_view in_;
  size_t pos_ = 0;
  State state_;
  std::vector<State> stack_;
  bool pendingStar_ = false;
  int skipFallback_ = 0;
  std::map<int, FontEntry> fonts_;
  std::optional<int> fontEntry_;
  std::vector<Rgb> colors_;  // entry 0 is the default colour
  Rgb current_;
  int fields_ = 0;
  std::map<int, std::string> instruction_;
  std::map<int, std::optional<std::string>> fieldURL_;
  AttributedString out_;
};

}  // namespace

std::optional<AttributedString> readRTF(std::string_view data) { return Reader(data).read(); }

}  // namespace platform
