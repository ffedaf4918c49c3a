#pragma once

#include "platform/foundation/PropertyList.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A program's user defaults. Lookups search, in order:
//   1. the argument domain: "-key value" pairs of the launch arguments (values are strings;
//      the lenient readers turn "YES"/"NO"/"1"/"0" into bools and numbers),
//   2. the persistent domain: an XML property list at Paths::userDefaultsFile(domain),
//      rewritten atomically with mode 0600 after every change,
//   3. the registration domain: in memory only, filled by registerDefaults().
// Every member may be called from any thread.
class UserDefaults {
public:
    // The process's defaults: the domain is the main bundle's identifier (the program's name
    // when it has none) and the arguments are the process's own command line.
    static UserDefaults& standard();

    UserDefaults(std::string domain, std::filesystem::path file, std::vector<std::string> arguments = {});
    explicit UserDefaults(std::string domain);

    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    const std::string& domain() const { return domain_; }
    const std::filesystem::path& file() const { return file_; }

    std::optional<PropertyList> object(std::string_view key) const;
    void set(std::string_view key, PropertyList value);
    void removeObject(std::string_view key);
    // Adds to the registration domain, replacing earlier defaults of the same keys.
    void registerDefaults(const PropertyList::Dictionary& defaults);

    // Lenient readers: false / 0 / 0.0 when the key is absent or does not convert.
    bool boolForKey(std::string_view key) const;
    std::int64_t integerForKey(std::string_view key) const;
    double doubleForKey(std::string_view key) const;
    std::optional<std::string> stringForKey(std::string_view key) const;

    // Replaces the argument domain from a full argument vector (program name included).
    void setArguments(const std::vector<std::string>& arguments);

    PropertyList::Dictionary persistentDomain() const;

    // Parses "-key value" pairs; a trailing "-key" without a value is ignored.
    static PropertyList::Dictionary argumentDomain(const std::vector<std::string>& arguments);

private:
    void save(std::uint64_t generation, PropertyList::Dictionary snapshot);

    const std::string domain_;
    const std::filesystem::path file_;

    mutable std::mutex mutex_; // guards the three domains and generation_
    PropertyList::Dictionary arguments_;
    PropertyList::Dictionary persistent_;
    PropertyList::Dictionary registered_;
    std::uint64_t generation_ = 0;

    std::mutex writeMutex_; // orders file writes; never held with mutex_
    std::uint64_t writtenGeneration_ = 0;
};

} // namespace platform
