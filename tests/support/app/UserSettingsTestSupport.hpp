// User settings over a private user-defaults file, installed as UserSettings::shared() while
// the object lives. The folder must outlive it.
#pragma once

#include "CorvantisCore/Core/SettingsUserDefaults.hpp"
#include "Tamberlyn/Shell/UserSettings.hpp"
#include "platform/foundation/UserDefaults.hpp"

#include <filesystem>
#include <memory>

namespace tamberlyn::testing {

class PrivateUserSettings {
public:
    explicit PrivateUserSettings(const std::filesystem::path& folder)
        : defaults(std::make_shared<platform::UserDefaults>("tamberlyn-tests", folder / "defaults.plist")),
          backend(std::make_shared<corvantis::SettingsUserDefaults>(*defaults)),
          settings(std::make_shared<UserSettings>(backend)),
          installed_(settings)
    {
    }

    const std::shared_ptr<platform::UserDefaults> defaults;
    const std::shared_ptr<corvantis::SettingsUserDefaults> backend;
    const std::shared_ptr<UserSettings> settings;

private:
    ScopedUserSettings installed_;
};

} // namespace tamberlyn::testing
