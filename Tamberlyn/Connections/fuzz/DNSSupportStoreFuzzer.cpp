// Store values from arbitrary bytes: the input, read as a property list dictionary, becomes the
// system's computed store keys, and every store reader of the DNS support runs over them.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "Tamberlyn/Connections/DNSSupport.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/sysconfig/DynamicStore.hpp"

namespace {

platform::PropertyList::Dictionary keys;
std::filesystem::path run;

void removeRunFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(run, ignored);
}

bool prepare() {
  run = std::filesystem::temp_directory_path() / ("tamberlyn-dns-fuzz-" + std::to_string(::getpid()));
  setenv("TAMBERLYN_RUN_DIR", run.c_str(), 1);
  std::atexit(removeRunFolder);
  platform::DynamicStore::setSystemKeysSource([] { return keys; });
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool prepared = prepare();
  (void)prepared;
  try {
    auto value = platform::PropertyListSerialization::propertyList(std::span<const std::uint8_t>(data, size));
    if (!value.asDictionary()) return 0;
    keys = *value.asDictionary();
  } catch (const std::exception&) {
    return 0;
  }
  static tamberlyn::DNSSupport support;
  support.readGlobalDNSConfiguration();
  support.readServiceDNSConfiguration("tun0");
  support.interfacesBySearchDomain();
  if (auto store = platform::DynamicStore::create("Tamberlyn")) {
    support.readPrimaryService(false, *store);
    support.readPrimaryService(true, *store);
    support.primaryIPStateMatches(*store);
    support.findServiceIPState("eth0", false, *store);
    support.findServiceIPState("eth0", true, *store);
  }
  return 0;
}
