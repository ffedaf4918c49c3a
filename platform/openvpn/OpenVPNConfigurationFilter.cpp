#include "platform/openvpn/OpenVPNConfigurationFilter.hpp"

#include "platform/foundation/ConfigurationWords.hpp"

#include <charconv>
#include <set>

namespace platform {

namespace {

const std::set<std::string, std::less<>> kScriptOptions = {"up", "down", "route-up", "route-pre-down",
                                                           "ipchange", "tls-verify"};

// Options the adapter owns, or that a process it starts must not have.
const std::set<std::string, std::less<>> kDroppedOptions = {
    "user",       "group",          "daemon",           "log",
    "log-append", "syslog",         "management",       "management-client-user",
    "management-client-group",      "ifconfig-noexec",  "route-noexec",
    "iproute",    "tls-export-cert", "writepid",        "management-verify-server",
    "script-security", "dev",       "dev-type",         "dev-node"};

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

}  // namespace

FilteredConfiguration filterConfiguration(std::string_view text) {
  FilteredConfiguration result;
  std::optional<std::string> inlineBlock;  // name of the <block> being copied
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view body = trimLeft(line);
    if (!body.empty() && body.back() == '\r') body.remove_suffix(1);

    auto keep = [&] {
      result.text.append(line);
      result.text += '\n';
    };

    if (inlineBlock) {
      keep();
      if (endsInlineBlock(line, *inlineBlock)) inlineBlock.reset();
      continue;
    }

    // A line openvpn refuses goes to it as it is, and openvpn stops there; comments stay too.
    auto read = readConfigurationWords(body);
    if (!read || read->empty()) {
      keep();
      continue;
    }
    if ((inlineBlock = inlineBlockName(*read))) {
      keep();
      continue;
    }
    std::vector<std::string> words = std::move(*read);
    std::string name(configurationOptionName(words.front()));
    // OpenVPN reads "setenv opt X ..." as X, so every rule below sees X (its "--" is not taken
    // off). Inside <connection> blocks OpenVPN itself refuses the options taken out here.
    if (auto option = unwrapSetenvOption(words)) {
      words = std::move(*option);
      name = words.front();
    }

    if (kScriptOptions.count(name)) {
      if (words.size() > 1) result.scripts[name] = words[1];
      continue;
    }
    if (name == "route-delay" && words.size() > 1 && words[1] == "auto") {
      result.routeDelayAuto = true;
      continue;
    }
    if (name == "redirect-gateway") result.redirectGateway.push_back(words);
    if (name == "route-nopull") result.refusesPushedRedirect = true;
    if (name == "pull-filter" && words.size() > 2 && words[1] != "accept" &&
        std::string_view("redirect-gateway").rfind(words[2], 0) == 0) {
      result.refusesPushedRedirect = true;
    }
    if (kDroppedOptions.count(name)) {
      if (name == "dev" && words.size() > 1) result.dev = words[1];
      if (name == "dev-type" && words.size() > 1) result.devType = words[1];
      if (name == "dev-node" && words.size() > 1) result.devNode = words[1];
      if (name == "management-verify-server") result.verifyServer = true;
      if (name == "script-security" && words.size() > 1) {
        int level = 0;
        auto [p, ec] = std::from_chars(words[1].data(), words[1].data() + words[1].size(), level);
        if (ec == std::errc() && p == words[1].data() + words[1].size()) result.scriptSecurity = level;
      }
      continue;
    }
    keep();
  }
  return result;
}

}  // namespace platform
