// The OpenVPN program the helper starts; also the hook that openvpn runs for its scripts.

#include "platform/openvpn/HookRequest.hpp"
#include "platform/openvpn/OpenVPNAdapter.hpp"
#include "platform/openvpn/OpenVPNCommandLine.hpp"
#include "ShowPKCS11IDs.hpp"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--tamberlyn-hook") == 0) {
    std::vector<std::string> arguments(argv + 4, argv + argc);
    return platform::runHook(argv[3], argv[2], arguments, environ);
  }
  // The editor's certificate listing: runs as the user, before (and without) the command line.
  if (argc == 3 && std::strcmp(argv[1], "--show-pkcs11-ids") == 0) {
    return platform::showPKCS11IDs(argv[2], std::cout, std::cerr);
  }

  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::string error;
  auto commandLine = platform::OpenVPNCommandLine::parse(arguments, error);
  if (!commandLine) {
    std::cout << "Options error: " << error << std::endl;
    return 1;
  }
  platform::OpenVPNAdapter::Settings settings;
  std::error_code ec;
  settings.selfPath = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) settings.selfPath = argv[0];
  // Another unprivileged user for openvpn (tests run without the daemon user); never root.
  if (const char* user = getenv("TAMBERLYN_OPENVPN_DAEMON_USER"); user && *user && std::string(user) != "root") {
    settings.daemonUser = user;
  }
  platform::OpenVPNAdapter adapter(std::move(*commandLine), settings);
  return adapter.run();
}
