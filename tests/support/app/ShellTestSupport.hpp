// A temporary folder and environment overrides that are undone at the end of a test.
#pragma once

#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace shelltest {

namespace fs = std::filesystem;

// Gives a test its own folder and undoes what it changed in the process: the destructor restores
// each overridden variable, then deletes the folder. An override remembers the earlier value, or
// that there was none, in which case the variable is removed again. The bundle guard does the same
// for the main bundle's resource path.
class TemporaryRoot {
public:
    TemporaryRoot()
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/tamberlyn-shell.XXXXXX";
        root_ = ::mkdtemp(pattern);
    }
    ~TemporaryRoot()
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        std::error_code ignored;
        // The error code overload keeps a failed deletion from throwing out of the destructor.
        fs::remove_all(root_, ignored);
    }
    TemporaryRoot(const TemporaryRoot&) = delete;
    TemporaryRoot& operator=(const TemporaryRoot&) = delete;

    const fs::path& path() const { return root_; }
    void setEnvironment(const std::string& name, const std::string& value)
    {
        // Only the first override saves the old value. With A=1 outside, setting 2 and then 3
        // still restores 1.
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        ::setenv(name.c_str(), value.c_str(), 1);
    }

private:
    fs::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// Puts back the main bundle the test program started with.
class MainBundleGuard {
public:
    MainBundleGuard() : resources_(platform::Bundle::main().resourcePath()) {}
    ~MainBundleGuard() { platform::Bundle::setMain(resources_); }

private:
    fs::path resources_;
};

inline void writeInfo(const fs::path& file, const platform::PropertyList::Dictionary& info)
{
    fs::create_directories(file.parent_path());
    const auto bytes = platform::PropertyListSerialization::xmlData(platform::PropertyList(info));
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

} // namespace shelltest
