// The DNS engine on its own, for tests and the benchmark: the helper's engine mode without the
// helper's location and root checks. "--user NAME --group NAME" drops to that account (root
// only); otherwise the engine keeps the caller's. "--print-pid" first prints "pid N", so that a
// test can end this engine by its pid. Other arguments ("-dnsEngine YES") are ignored.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "com_corvantis_TamberlynHelper/DNS/DNSEngineMain.hpp"

int main(int argc, char** argv) {
  tamberlyn::helper::dns::DNSEngineOptions options;
  options.user.reset();
  options.group.reset();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--print-pid") == 0) {
      std::printf("pid %d\n", static_cast<int>(::getpid()));
      std::fflush(stdout);
    } else if (i + 1 < argc && std::strcmp(argv[i], "--user") == 0) {
      options.user = argv[++i];
    } else if (i + 1 < argc && std::strcmp(argv[i], "--group") == 0) {
      options.group = argv[++i];
    }
  }
  return tamberlyn::helper::dns::dnsEngineMain(options);
}
