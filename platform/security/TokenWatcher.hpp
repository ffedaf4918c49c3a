// Tells of smart cards and other tokens as they are inserted, in place of the system's token
// watcher. It polls the PKCS#11 modules that p11-kit registers, plus the module named by
// TAMBERLYN_PKCS11_MODULE (a path) when that is set. Each poll initialises the modules afresh
// and finalises them again: some modules (SoftHSM) only see tokens that exist when they are
// initialised, and a module kept initialised here would hide new tokens from every other user
// in the process as well.
//
//   platform::TokenWatcher watcher;
//   watcher.setInsertionHandler([](const std::string& tokenID) { ... });   // on the watcher's thread
//
// The handler gets the inserted token's PKCS#11 URI ("pkcs11:model=...;token=..."); tokens
// present when the handler is set are not reported. Only initialised tokens count. Destroying
// the watcher stops it and waits for a running handler to return (unless the handler itself
// destroys it).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace platform {

class TokenWatcher {
 public:
  using InsertionHandler = std::function<void(const std::string& tokenID)>;
  static constexpr std::chrono::milliseconds defaultPollInterval{1000};

  explicit TokenWatcher(std::chrono::milliseconds pollInterval = defaultPollInterval);
  ~TokenWatcher();
  TokenWatcher(const TokenWatcher&) = delete;
  TokenWatcher& operator=(const TokenWatcher&) = delete;

  // Takes the tokens present now as known, then starts watching. Set once.
  void setInsertionHandler(InsertionHandler handler);

  // The URIs of the initialised tokens present now, in every module.
  static std::set<std::string> presentTokens();

  struct State;  // internal

 private:
  std::chrono::milliseconds pollInterval_;
  std::shared_ptr<State> state_;
};

}  // namespace platform
