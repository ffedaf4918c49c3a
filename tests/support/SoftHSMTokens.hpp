// A SoftHSM token store of the test's own: a temporary folder and a configuration that
// SOFTHSM2_CONF points at while the object lives (unless made as a store on the side); the
// folder goes and the variable is restored on every way out.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

namespace platform::test {

class SoftHSMTokens {
 public:
  static constexpr const char* module = "/usr/lib/softhsm/libsofthsm2.so";

  // Why the tests cannot run here, if they cannot.
  static std::optional<std::string> missing() {
    if (!std::filesystem::exists(module)) return std::string("no SoftHSM module");
    for (const char* tool : {"softhsm2-util", "pkcs11-tool", "openssl"})
      if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0) return std::string("no ") + tool;
    return std::nullopt;
  }

  explicit SoftHSMTokens(bool active = true) : active_(active) {
    char pattern[] = "/tmp/softhsm-tokens.XXXXXX";
    if (::mkdtemp(pattern)) folder_ = pattern;
    std::filesystem::create_directory(folder_ / "tokens");
    std::ofstream(folder_ / "softhsm2.conf") << "directories.tokendir = " << (folder_ / "tokens").string()
                                             << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    if (!active_) return;
    if (const char* saved = std::getenv("SOFTHSM2_CONF")) saved_ = saved;
    ::setenv("SOFTHSM2_CONF", (folder_ / "softhsm2.conf").c_str(), 1);
  }
  ~SoftHSMTokens() {
    if (active_ && saved_)
      ::setenv("SOFTHSM2_CONF", saved_->c_str(), 1);
    else if (active_)
      ::unsetenv("SOFTHSM2_CONF");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  SoftHSMTokens(const SoftHSMTokens&) = delete;
  SoftHSMTokens& operator=(const SoftHSMTokens&) = delete;

  // Initialises a new token in the next free slot, from another process as a user's tool does.
  bool initToken(const std::string& label, const std::string& pin = "4711") const {
    return std::system((environment() + "softhsm2-util --init-token --free --label '" + label + "' --so-pin 12345678 --pin " + pin +
                        " >/dev/null 2>&1")
                           .c_str()) == 0;
  }
  // A key (PEM, any form openssl reads) and its certificate (PEM) onto the token of that
  // label, as objects of one ID; the public key too, which stands for the private one until
  // login.
  bool writeIdentity(const std::string& label, const std::filesystem::path& key, const std::filesystem::path& certificate,
                     const std::string& id = "01", const std::string& pin = "4711") const {
    const std::string p8 = (folder_ / "key.p8").string(), der = (folder_ / "cert.der").string(),
                      pub = (folder_ / "pub.der").string();
    const std::string quiet = " >/dev/null 2>&1";
    const std::string tool = environment() + "pkcs11-tool --module " + module + " --token-label '" + label +
                             "' --login --pin " + pin + " --id " + id + " --label '" + label + "' --write-object ";
    const bool written =
        std::system(("openssl pkcs8 -topk8 -nocrypt -in '" + key.string() + "' -outform DER -out " + p8 + quiet).c_str()) == 0 &&
        std::system(("openssl pkey -in '" + key.string() + "' -pubout -outform DER -out " + pub + quiet).c_str()) == 0 &&
        std::system(("openssl x509 -in '" + certificate.string() + "' -outform DER -out " + der + quiet).c_str()) == 0 &&
        std::system((tool + p8 + " --type privkey" + quiet).c_str()) == 0 &&
        std::system((tool + der + " --type cert" + quiet).c_str()) == 0 &&
        std::system((tool + pub + " --type pubkey" + quiet).c_str()) == 0;
    std::error_code ignored;
    for (const auto& made : {p8, der, pub}) std::filesystem::remove(made, ignored);
    return written;
  }
  // Moves every token of this store into another one's, at once, as a card is inserted.
  bool moveTokensTo(const SoftHSMTokens& other) const {
    std::error_code error;
    for (const auto& token : std::filesystem::directory_iterator(folder_ / "tokens")) {
      std::filesystem::rename(token.path(), other.folder_ / "tokens" / token.path().filename(), error);
      if (error) return false;
    }
    return true;
  }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::string environment() const { return "SOFTHSM2_CONF='" + (folder_ / "softhsm2.conf").string() + "' "; }

  bool active_;
  std::filesystem::path folder_;
  std::optional<std::string> saved_;
};

}  // namespace platform::test
