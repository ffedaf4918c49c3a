// Runs the openssl command on a file the test writes, in a folder removed afterwards.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "CorvantisCore/Core/Data.hpp"

namespace corvantis::crypto::testing {

struct OpenSSLRun {
  int status;
  std::string output;
};

// `command` refers to the written bytes as "in"; output and errors come back together.
inline OpenSSLRun runOpenSSLOn(const Data& input, const std::string& command) {
  static int counter = 0;
  const auto folder = std::filesystem::temp_directory_path() /
                      ("pki-tests-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(folder);
  {
    std::ofstream out(folder / "in", std::ios::binary);
    out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  }
  const std::string line = "cd " + folder.string() + " && " + command + " 2>&1";
  OpenSSLRun run{-1, {}};
  if (FILE* pipe = popen(line.c_str(), "r")) {
    char buffer[512];
    std::size_t count = 0;
    while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, count);
    run.status = pclose(pipe);
  }
  std::filesystem::remove_all(folder);
  return run;
}

}  // namespace corvantis::crypto::testing
