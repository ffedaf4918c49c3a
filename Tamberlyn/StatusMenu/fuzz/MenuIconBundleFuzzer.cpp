// Icon-set folders from arbitrary bytes: the input is a list of files (a name length byte, the
// name, a two-byte big-endian length and the contents), written into a fresh folder that is then
// loaded as a set and previewed.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "Tamberlyn/StatusMenu/TamberlynMenuIconBundle.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tamberlyn::isAcceptablePNGHeader(data, size, tamberlyn::TamberlynMenuIconBundle::maximumImagePixels);

  static const fs::path folder =
      fs::temp_directory_path() / ("tamberlyn-icon-fuzz-" + std::to_string(::getpid())) / "Fuzz.TamberlynMenuIcons";
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
  size_t at = 0;
  for (int files = 0; files < 64 && at < size; ++files) {
    size_t nameLength = data[at++];
    if (at + nameLength + 2 > size) break;
    std::string name(reinterpret_cast<const char*>(data + at), nameLength);
    at += nameLength;
    size_t length = (size_t(data[at]) << 8) | data[at + 1];
    at += 2;
    length = std::min(length, size - at);
    // Plain file names only; the reader is what is under test, not the file system.
    if (tamberlyn::isPlainIconSetName(name)) {
      std::ofstream out(folder / name, std::ios::binary);
      out.write(reinterpret_cast<const char*>(data + at), static_cast<std::streamsize>(length));
    }
    at += length;
  }
  for (bool dark : {false, true}) {
    if (auto set = tamberlyn::TamberlynMenuIconBundle::load(folder, dark)) {
      for (int step = 0; step < set->animationCount; ++step) set->animationImages(step);
      if (auto preview = set->previewImage()) preview->representation(1);
    }
  }
  fs::remove_all(folder.parent_path(), ec);
  return 0;
}
