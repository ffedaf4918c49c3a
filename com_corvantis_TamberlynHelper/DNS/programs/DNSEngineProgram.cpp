// The DNS engine on its own, for tests and the benchmark: the helper's engine mode without the
// helper's location and root checks. "--user NAME --group NAME" drops to that account (root
// only); otherwise the engine keeps the caller's. Other arguments ("-dnsEngine YES") are ignored.
#include <cstring>
#include <string>

#include "com_corvantis_TamberlynHelper/DNS/DNSEngineMain.hpp"

int main(int argc, char** argv) {
  tamberlyn::helper::dns::DNSEngineOptions options;
  options.user.reset();
  options.group.reset();
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--user") == 0) options.user = argv[++i];
    else if (std::strcmp(argv[i], "--group") == 0) options.group = argv[++i];
  }
  return tamberlyn::helper::dns::dnsEngineMain(options);
}
