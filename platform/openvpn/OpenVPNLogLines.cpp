#include "platform/openvpn/OpenVPNLogLines.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <regex>

namespace platform {

namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Stock openvpn names the negotiated data cipher only at high verbosity; the server's pushed
// "cipher" option names the same cipher.
std::optional<std::string> dataChannelLine(const std::string& option) {
  if (option.rfind("cipher ", 0) != 0) return std::nullopt;
  std::string name = option.substr(7);
  const EVP_CIPHER* cipher = EVP_get_cipherbyname(name.c_str());
  int bits = cipher ? EVP_CIPHER_get_key_length(cipher) * 8 : 0;
  return "tamberlyn_crypto=Outgoing Data Channel," + name + "," + std::to_string(bits);
}

std::vector<std::string> pushedOptions(std::string_view text) {
  static constexpr std::string_view kPrefix = "PUSH: Received control message: '";
  std::vector<std::string> lines;
  if (text.rfind(kPrefix, 0) != 0) return lines;
  std::string_view body = text.substr(kPrefix.size());
  if (auto quote = body.rfind('\''); quote != std::string_view::npos) body = body.substr(0, quote);
  static constexpr std::string_view kReply = "PUSH_REPLY";
  if (body.rfind(kReply, 0) != 0) return lines;
  body.remove_prefix(kReply.size());
  std::optional<std::string> cipherLine;
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t comma = body.find(',', start);
    std::string option = trim(body.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!option.empty()) lines.push_back("tamberlyn_pushed_option:" + option);
    if (auto crypto = dataChannelLine(option)) cipherLine = *crypto;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (cipherLine) lines.push_back(*cipherLine);
  return lines;
}

std::vector<std::string> cryptoLines(const std::string& text) {
  // "Outgoing Data Channel: Cipher 'AES-256-GCM' initialized with 256 bit key"
  static const std::regex dataChannel(
      "^(Outgoing Data Channel|Data Channel Encrypt): Cipher '([^']+)' initialized with (\\d+) bit key$");
  // "Control Channel: TLSv1.3, cipher TLSv1.3 TLS_AES_256_GCM_SHA384, peer certificate: 2048 bits RSA, ..."
  static const std::regex controlChannel(
      "^Control Channel: ([^,]+), cipher (?:\\S+ )?(\\S+?)(?:, peer certificate: (\\d+) bits? (\\S+?))?(?:,.*)?$");
  std::smatch m;
  if (std::regex_search(text, m, dataChannel)) {
    return {"tamberlyn_crypto=" + m[1].str() + "," + m[2].str() + "," + m[3].str()};
  }
  if (std::regex_search(text, m, controlChannel)) {
    std::string line = "tamberlyn_crypto=Control Channel:," + m[1].str() + ",cipher," + m[2].str();
    if (m[3].matched) line += ",peer certificate," + m[3].str() + " bit " + m[4].str();
    return {line};
  }
  return {};
}

}  // namespace

std::optional<ManagementLogMessage> ManagementLogMessage::parse(std::string_view line) {
  static constexpr std::string_view kPrefix = ">LOG:";
  if (line.rfind(kPrefix, 0) != 0) return std::nullopt;
  line.remove_prefix(kPrefix.size());
  auto first = line.find(',');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = line.find(',', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return ManagementLogMessage{std::string(line.substr(0, first)), std::string(line.substr(first + 1, second - first - 1)),
                              std::string(line.substr(second + 1))};
}

std::string ManagementLogMessage::line() const { return ">LOG:" + time + "," + flags + "," + text; }

std::vector<std::string> privateLogTexts(std::string_view text) {
  auto lines = pushedOptions(text);
  if (!lines.empty()) return lines;
  return cryptoLines(std::string(text));
}

namespace {

std::vector<std::string_view> textLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    start = end == std::string_view::npos ? text.size() : end + 1;
  }
  return lines;
}

}  // namespace

std::vector<std::size_t> originalLineNumbers(std::string_view original, std::string_view copy) {
  // The copy keeps its lines verbatim and in order: each is the next equal line of the original.
  const auto from = textLines(original);
  std::vector<std::size_t> numbers;
  std::size_t next = 0;
  for (const auto& line : textLines(copy)) {
    while (next < from.size() && from[next] != line) ++next;
    if (next == from.size()) break;
    numbers.push_back(++next);
  }
  return numbers;
}

std::string namingHandedConfiguration(std::string line, const std::string& copyPath, const std::string& handedPath,
                                      const std::vector<std::size_t>& originalLines) {
  if (copyPath.empty()) return line;
  for (std::size_t at = line.find(copyPath); at != std::string::npos; at = line.find(copyPath, at + handedPath.size())) {
    std::size_t end = at + copyPath.size();
    std::string replacement = handedPath;
    if (end < line.size() && line[end] == ':') {
      std::size_t digits = end + 1;
      while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
      std::size_t number = 0;
      const auto [p, error] = std::from_chars(line.data() + end + 1, line.data() + digits, number);
      if (digits > end + 1 && error == std::errc() && number >= 1 && number <= originalLines.size()) {
        replacement += ":" + std::to_string(originalLines[number - 1]);
        end = digits;
      }
    }
    line.replace(at, end - at, replacement);
  }
  return line;
}

}  // namespace platform
