#include "platform/openvpn/HookRequest.hpp"

#include "platform/foundation/DescriptorPassing.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace platform {

namespace {

std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    if (s[i] == '\\') out += '\\';
    else if (s[i] == 'n') out += '\n';
    else return std::nullopt;
  }
  return out;
}

}  // namespace

std::string HookRequest::encode() const {
  std::string text = escape(kind) + "\n";
  for (const auto& argument : arguments) text += "A" + escape(argument) + "\n";
  for (const auto& [name, value] : environment) text += "E" + escape(name + "=" + value) + "\n";
  return text + "\n";
}

bool HookRequest::breaksLines() const {
  auto breaks = [](const std::string& text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos; };
  if (breaks(kind) || std::any_of(arguments.begin(), arguments.end(), breaks)) return true;
  return std::any_of(environment.begin(), environment.end(),
                     [&](const auto& variable) { return breaks(variable.first) || breaks(variable.second); });
}

std::optional<HookRequest> HookRequest::decode(std::string_view text, bool& malformed) {
  malformed = false;
  HookRequest request;
  bool first = true;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (first) {
      auto kind = unescape(line);
      if (!kind || kind->empty()) break;
      request.kind = *kind;
      first = false;
      continue;
    }
    if (line.empty()) return request;
    auto value = unescape(line.substr(1));
    if (!value) break;
    if (line.front() == 'A') {
      request.arguments.push_back(*value);
    } else if (line.front() == 'E') {
      auto eq = value->find('=');
      if (eq == std::string::npos) break;
      request.environment[value->substr(0, eq)] = value->substr(eq + 1);
    } else {
      break;
    }
  }
  malformed = true;
  return std::nullopt;
}

int runHook(const std::string& descriptor, const std::string& kind, const std::vector<std::string>& arguments,
            char** environment) {
  HookRequest request;
  request.kind = kind;
  request.arguments = arguments;
  for (char** e = environment; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    request.environment[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }

  int channel = -1;
  auto [last, error] = std::from_chars(descriptor.data(), descriptor.data() + descriptor.size(), channel);
  struct stat st {};
  if (error != std::errc() || last != descriptor.data() + descriptor.size() || channel < 0 || fstat(channel, &st) != 0 ||
      !S_ISSOCK(st.st_mode))
    return 1;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 1;
  const std::uint8_t byte = 'H';
  ssize_t passed;
  do passed = sendWithDescriptor(channel, {&byte, 1}, ends[1]);
  while (passed < 0 && errno == EINTR);
  close(ends[1]);
  int fd = ends[0];
  if (passed != 1) {
    close(fd);
    return 1;
  }
  std::string text = request.encode();
  for (std::size_t sent = 0; sent < text.size();) {
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return 1;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buffer[64];
  while (reply.find('\n') == std::string::npos) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  auto end = reply.find('\n');
  if (end == std::string::npos) return 1;
  int status = 1;
  auto [p, ec] = std::from_chars(reply.data(), reply.data() + end, status);
  if (ec != std::errc() || p != reply.data() + end) return 1;
  return status == 0 ? 0 : 1;
}

}  // namespace platform
