#include "platform/netfilter/FilterManager.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/launch/ServiceManagement.hpp"
#include "platform/security/Authorization.hpp"

#include <unistd.h>

#include <system_error>

namespace platform {

namespace {

void onMain(const FilterManager::Completion& completion, std::optional<std::string> error)
{
    if (!completion) return;
    DispatchQueue::main()->async([completion, error = std::move(error)] { completion(error); });
}

std::optional<bool> flagArgument(const std::string& text)
{
    if (text == "1") return true;
    if (text == "0") return false;
    return std::nullopt;
}

} // namespace

FilterManager& FilterManager::shared()
{
    static FilterManager manager = [] {
        FilterManager made;
        made.take(FilterConfiguration::loadStored());
        return made;
    }();
    return manager;
}

void FilterManager::take(const std::optional<FilterConfiguration>& stored)
{
    enabled_ = stored && stored->enabled;
    provider_.reset();
    description_.reset();
    if (!stored) return;
    provider_ = FilterProviderConfiguration{stored->filterSockets, stored->filterPackets};
    if (!stored->description.empty()) description_ = stored->description;
}

FilterConfiguration FilterManager::configuration() const
{
    FilterConfiguration result;
    result.enabled = enabled_;
    if (provider_) {
        result.filterSockets = provider_->filterSockets;
        result.filterPackets = provider_->filterPackets;
    }
    result.description = description_.value_or("");
    return result;
}

void FilterManager::loadFromPreferences(Completion completion)
{
    DispatchQueue::global()->async([this, completion] {
        auto stored = FilterConfiguration::loadStored();
        std::error_code ec;
        const bool present = std::filesystem::exists(std::filesystem::symlink_status(FilterConfiguration::path(), ec));
        if (!stored && present) {
            onMain(completion, "the filter configuration at " + FilterConfiguration::path().string() + " cannot be read");
            return;
        }
        DispatchQueue::main()->async([this, completion, stored] {
            take(stored);
            if (completion) completion(std::nullopt);
        });
    });
}

void FilterManager::saveToPreferences(Completion completion)
{
    const FilterConfiguration wanted = configuration();
    DispatchQueue::global()->async([completion, wanted] {
        const auto subject = AuthorizationSubject::ofProcess(::getpid(), ::geteuid());
        if (!subject ||
            !authorizationAuthority()->checkAuthorization(*subject, FilterConfiguration::administratorRight, true)) {
            onMain(completion, "administrator rights were not granted");
            return;
        }
        std::string output;
        const int status = runHelperInstaller({"save-filter-configuration", wanted.enabled ? "1" : "0",
                                               wanted.filterSockets ? "1" : "0", wanted.filterPackets ? "1" : "0",
                                               wanted.description},
                                              &output);
        if (status == 0) {
            onMain(completion, std::nullopt);
            return;
        }
        onMain(completion, output.empty() ? "the installer ended with status " + std::to_string(status) : output);
    });
}

std::optional<std::string> saveFilterConfigurationVerb(const HelperCaller&, const std::vector<std::string>& arguments)
{
    if (arguments.size() != 5) return "usage: save-filter-configuration <enabled> <sockets> <packets> <description>";
    const auto enabled = flagArgument(arguments[1]), sockets = flagArgument(arguments[2]),
               packets = flagArgument(arguments[3]);
    if (!enabled || !sockets || !packets) return "the filter's flags are 0 or 1";
    std::string error;
    if (!FilterConfiguration{*enabled, *sockets, *packets, arguments[4]}.save(&error)) return error;
    return std::nullopt;
}

} // namespace platform
