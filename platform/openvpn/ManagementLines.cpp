#include "platform/openvpn/ManagementLines.hpp"

#include "platform/openvpn/ConfigurationWords.hpp"

#include <cctype>

namespace platform {

namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

bool ManagementLineReader::add(std::string_view chunk, std::vector<std::string>& lines) {
  if (dropping_) {
    const auto end = chunk.find('\n');
    if (end == std::string_view::npos) return true;
    chunk.remove_prefix(end + 1);
    dropping_ = false;
  }
  // Only the new bytes can hold the end of the line begun before.
  std::size_t from = rest_.size(), start = 0;
  rest_.append(chunk);
  for (std::size_t end; (end = rest_.find('\n', from)) != std::string::npos; start = from = end + 1) {
    std::string line = rest_.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  rest_.erase(0, start);
  if (rest_.size() <= maximumLine_) return true;
  rest_.clear();
  rest_.shrink_to_fit();
  dropping_ = true;
  return false;
}

std::string ManagementLineReader::takeRest() {
  std::string rest = std::move(rest_);
  rest_.clear();
  dropping_ = false;
  return rest;
}

HelperLine HelperLine::read(std::string_view raw) {
  HelperLine result;
  std::string line = trim(raw);
  if (line.empty()) return result;
  static constexpr std::string_view kControlResponse = "control-response";
  if (startsWith(line, kControlResponse)) {
    std::string value = trim(std::string_view(line).substr(kControlResponse.size()));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    result.kind = Kind::ControlResponse;
    result.text = std::move(value);
    return result;
  }
  if (line == "verifyserver ok" || line == "verifyserver fail") {
    result.kind = Kind::VerifyServer;
    result.accepted = line == "verifyserver ok";
    return result;
  }
  if (line == "route-delay-release") {
    result.kind = Kind::RouteDelayRelease;
    return result;
  }
  if (line == "socket-filter enable" || line == "socket-filter disable") {
    result.kind = line == "socket-filter enable" ? Kind::SocketFilterEnable : Kind::SocketFilterDisable;
    return result;
  }
  if (line == "log on" || line == "log on all" || line == "log all on") result.log = true;
  if (line == "log off") result.log = false;
  if (line == "state on" || line == "state on all" || line == "state all on") result.state = true;
  if (line == "state off") result.state = false;
  result.kind = Kind::ForOpenVPN;
  result.text = std::move(line);
  return result;
}

OpenVPNManagementLine OpenVPNManagementLine::read(std::string_view line) {
  OpenVPNManagementLine result;
  result.connected = startsWith(line, ">STATE:") && line.find(",CONNECTED,") != std::string_view::npos;
  // Stock openvpn completes (and says so in its log) only after the routes.
  result.completion = startsWith(line, ">LOG:") && (line.find(",CONNECTED,") != std::string_view::npos ||
                                                    line.find("Initialization Sequence Completed") != std::string_view::npos);
  result.log = ManagementLogMessage::parse(line);
  if (!result.log) return result;
  for (const auto& text : privateLogTexts(result.log->text)) {
    result.addedLines.push_back(ManagementLogMessage{result.log->time, result.log->flags, text}.line());
    static constexpr std::string_view kPushed = "tamberlyn_pushed_option:";
    if (startsWith(text, kPushed)) result.pushedOptions.push_back(splitConfigurationWords(text.substr(kPushed.size())));
  }
  return result;
}

}  // namespace platform
