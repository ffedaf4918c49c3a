// The user settings the credential prompts read and write, each read afresh on every use.
#pragma once

#include <memory>
#include <string>

namespace platform {
class UserDefaults;
}

namespace tamberlyn {

class PromptSettings {
 public:
  // Over the application's user defaults unless given others.
  explicit PromptSettings(platform::UserDefaults* defaults = nullptr);

  // "KeyChainSupport", default true: the prompts offer to remember what is typed.
  bool keyChainSupport() const;
  // "RememberUsername", default false.
  bool rememberUsername() const;
  // "LastUsername", default empty.
  std::string lastUsername() const;
  void setLastUsername(const std::string& username);

 private:
  platform::UserDefaults& defaults() const;
  platform::UserDefaults* defaults_;
};

}  // namespace tamberlyn
