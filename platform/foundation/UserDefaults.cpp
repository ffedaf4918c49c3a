#include "platform/foundation/UserDefaults.hpp"

#include "platform/foundation/AtomicFile.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

namespace platform {

namespace {

std::vector<std::string> processArguments()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] == '\0') {
            args.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start < all.size()) args.push_back(all.substr(start));
    return args;
}

PropertyList::Dictionary loadDomain(const std::filesystem::path& file)
{
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return {};
    try {
        PropertyList value = PropertyListSerialization::readFile(file);
        if (auto* dict = value.asDictionary()) return std::move(*dict);
    } catch (const PropertyListError& e) {
        std::fprintf(stderr, "Warning: ignoring unreadable user defaults %s: %s\n", file.c_str(), e.what());
    }
    return {};
}

const PropertyList* lookup(const PropertyList::Dictionary& dict, std::string_view key)
{
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : &it->second;
}

} // namespace

UserDefaults& UserDefaults::standard()
{
    static UserDefaults* instance = [] {
        std::string domain = Bundle::main().bundleIdentifier().value_or(Bundle::main().executablePath().filename().string());
        if (domain.empty()) domain = "tamberlyn";
        return new UserDefaults(domain, Paths::userDefaultsFile(domain), processArguments());
    }();
    return *instance;
}

UserDefaults::UserDefaults(std::string domain, std::filesystem::path file, std::vector<std::string> arguments)
    : domain_(std::move(domain)), file_(std::move(file)), arguments_(argumentDomain(arguments)), persistent_(loadDomain(file_))
{
}

UserDefaults::UserDefaults(std::string domain) : UserDefaults(domain, Paths::userDefaultsFile(domain)) {}

std::optional<PropertyList> UserDefaults::object(std::string_view key) const
{
    std::lock_guard lock(mutex_);
    for (const auto* domain : {&arguments_, &persistent_, &registered_}) {
        if (const auto* v = lookup(*domain, key)) return *v;
    }
    return std::nullopt;
}

void UserDefaults::set(std::string_view key, PropertyList value)
{
    std::uint64_t generation;
    PropertyList::Dictionary snapshot;
    {
        std::lock_guard lock(mutex_);
        persistent_.insert_or_assign(std::string(key), std::move(value));
        generation = ++generation_;
        snapshot = persistent_;
    }
    save(generation, std::move(snapshot));
}

void UserDefaults::removeObject(std::string_view key)
{
    std::uint64_t generation;
    PropertyList::Dictionary snapshot;
    {
        std::lock_guard lock(mutex_);
        auto it = persistent_.find(key);
        if (it == persistent_.end()) return;
        persistent_.erase(it);
        generation = ++generation_;
        snapshot = persistent_;
    }
    save(generation, std::move(snapshot));
}

void UserDefaults::registerDefaults(const PropertyList::Dictionary& defaults)
{
    std::lock_guard lock(mutex_);
    for (const auto& [k, v] : defaults) registered_.insert_or_assign(k, v);
}

bool UserDefaults::boolForKey(std::string_view key) const
{
    auto v = object(key);
    return v ? v->boolValue().value_or(false) : false;
}

std::int64_t UserDefaults::integerForKey(std::string_view key) const
{
    auto v = object(key);
    return v ? v->integerValue().value_or(0) : 0;
}

double UserDefaults::doubleForKey(std::string_view key) const
{
    auto v = object(key);
    return v ? v->doubleValue().value_or(0.0) : 0.0;
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const
{
    auto v = object(key);
    return v ? v->stringValue() : std::nullopt;
}

void UserDefaults::setArguments(const std::vector<std::string>& arguments)
{
    auto parsed = argumentDomain(arguments);
    std::lock_guard lock(mutex_);
    arguments_ = std::move(parsed);
}

PropertyList::Dictionary UserDefaults::persistentDomain() const
{
    std::lock_guard lock(mutex_);
    return persistent_;
}

PropertyList::Dictionary UserDefaults::argumentDomain(const std::vector<std::string>& arguments)
{
    PropertyList::Dictionary out;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        if (arg.size() < 2 || arg[0] != '-' || i + 1 >= arguments.size()) continue;
        out.insert_or_assign(arg.substr(1), PropertyList(arguments[i + 1]));
        ++i;
    }
    return out;
}

void UserDefaults::save(std::uint64_t generation, PropertyList::Dictionary snapshot)
{
    std::lock_guard lock(writeMutex_);
    // A later change already reached the disk; writing this older snapshot would undo it.
    if (generation <= writtenGeneration_) return;
    std::string error;
    try {
        const Data bytes = PropertyListSerialization::xmlData(PropertyList(std::move(snapshot)));
        std::error_code ec;
        if (file_.has_parent_path() && std::filesystem::create_directories(file_.parent_path(), ec)) {
            std::filesystem::permissions(file_.parent_path(), std::filesystem::perms::owner_all, ec);
        }
        if (!writeFileAtomically(file_, bytes, 0600, &error)) {
            std::fprintf(stderr, "Warning: could not save user defaults %s: %s\n", file_.c_str(), error.c_str());
            return;
        }
    } catch (const PropertyListError& e) {
        std::fprintf(stderr, "Warning: could not save user defaults %s: %s\n", file_.c_str(), e.what());
        return;
    }
    writtenGeneration_ = generation;
}

} // namespace platform
