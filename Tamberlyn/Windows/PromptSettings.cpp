#include "Tamberlyn/Windows/PromptSettings.hpp"

#include "platform/foundation/UserDefaults.hpp"

namespace tamberlyn {

PromptSettings::PromptSettings(platform::UserDefaults* defaults) : defaults_(defaults) {}

platform::UserDefaults& PromptSettings::defaults() const {
  return defaults_ ? *defaults_ : platform::UserDefaults::standard();
}

bool PromptSettings::keyChainSupport() const {
  return defaults().object("KeyChainSupport") ? defaults().boolForKey("KeyChainSupport") : true;
}

bool PromptSettings::rememberUsername() const { return defaults().boolForKey("RememberUsername"); }

std::string PromptSettings::lastUsername() const { return defaults().stringForKey("LastUsername").value_or(""); }

void PromptSettings::setLastUsername(const std::string& username) { defaults().set("LastUsername", username); }

}  // namespace tamberlyn
