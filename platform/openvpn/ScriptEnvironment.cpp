#include "platform/openvpn/ScriptEnvironment.hpp"

#include <algorithm>

namespace platform {

namespace {

// The one table: a name ending in '_' stands for the names it begins, followed by letters,
// digits, '_', '.' or '-' (numbered entries, certificate fields). None of them is read by the
// loader, libc or a shell.
constexpr std::string_view kScriptVariables[] = {
    // The device and its addresses, routes and pushed options (up, down, route-up).
    "dev", "dev_type", "tun_mtu", "ifconfig_", "route_", "foreign_option_", "dns_",
    // The peer and its certificate chain (tls-verify, ipchange, and kept for later scripts).
    "common_name", "peer_cert", "trusted_ip", "trusted_ip6", "trusted_port", "untrusted_ip", "untrusted_ip6",
    "untrusted_port", "X509_", "tls_id_", "tls_serial_", "tls_digest_",
    // The run: why a script runs, and the options openvpn was started with.
    "script_type", "script_context", "signal", "config", "daemon", "daemon_log_redirect", "daemon_start_time",
    "daemon_pid", "verb", "local", "local_", "proto", "proto_", "remote_",
    // The configuration's setenv-safe variables: openvpn puts its own prefix before the name.
    "OPENVPN_",
};

}  // namespace

bool isScriptVariable(std::string_view name) {
  return std::any_of(std::begin(kScriptVariables), std::end(kScriptVariables), [&](std::string_view entry) {
    if (entry.back() != '_') return name == entry;
    if (name.size() <= entry.size() || name.substr(0, entry.size()) != entry) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(entry.size()), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    });
  });
}

ScriptEnvironment rootScriptEnvironment(const ScriptEnvironment& given) {
  ScriptEnvironment kept;
  for (const auto& [name, value] : given)
    if (isScriptVariable(name)) kept.emplace(name, value);
  kept["PATH"] = std::string(kRootScriptPath);
  return kept;
}

}  // namespace platform
