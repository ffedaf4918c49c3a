// Runs the openssl command on a file the test writes, in a folder removed afterwards; names and
// the PKIError a call throws.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "CorvantisCore/Core/Data.hpp"
#include "CorvantisCrypto/Certificates/DistinguishedName.hpp"
#include "CorvantisCrypto/PKI/PKIError.hpp"

namespace corvantis::crypto::testing {

struct OpenSSLRun {
  int status;
  std::string output;
};

// A folder of files for openssl commands that read several at once, removed with the fixture.
class OpenSSLFolder {
 public:
  OpenSSLFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pki-tests-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~OpenSSLFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  OpenSSLFolder(const OpenSSLFolder&) = delete;
  OpenSSLFolder& operator=(const OpenSSLFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    std::ofstream out(path_ / name, std::ios::binary);
    out << text;
    return path_ / name;
  }
  std::filesystem::path write(const std::string& name, const Data& bytes) const {
    return write(name, std::string(bytes.begin(), bytes.end()));
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // `command` runs in the folder; output and errors come back together.
  OpenSSLRun run(const std::string& command) const {
    OpenSSLRun result{-1, {}};
    const std::string line = "cd " + path_.string() + " && { " + command + "; } 2>&1";
    if (FILE* pipe = popen(line.c_str(), "r")) {
      char buffer[512];
      std::size_t count = 0;
      while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, count);
      result.status = pclose(pipe);
    }
    return result;
  }

 private:
  std::filesystem::path path_;
};

// `command` refers to the written bytes as "in"; output and errors come back together.
inline OpenSSLRun runOpenSSLOn(const Data& input, const std::string& command) {
  OpenSSLFolder folder;
  folder.write("in", input);
  return folder.run(command);
}

inline std::shared_ptr<DistinguishedName> named(const std::string& commonName) {
  return DistinguishedName::fromComponents({.commonName = commonName});
}

// The PKIError `body` throws; a failure of the test when it throws none.
inline PKIError errorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const PKIError& error) {
    return error;
  }
  ADD_FAILURE() << "no PKIError";
  return PKIError::invalidInput("none thrown");
}

}  // namespace corvantis::crypto::testing
