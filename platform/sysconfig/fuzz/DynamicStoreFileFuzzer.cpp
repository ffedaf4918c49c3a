// Key files of the dynamic store, which any root process may have left in the store folder:
// a file name and its contents (the first line, then the rest) put into a private store,
// then read through the store's lookups.

#include "platform/sysconfig/DynamicStore.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace platform;

namespace {

std::filesystem::path runDirectory;

void removeRunDirectory()
{
    std::error_code error;
    std::filesystem::remove_all(runDirectory, error);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    auto base = std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
    runDirectory = base / ("tamberlyn-store-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(runDirectory / "store");
    ::setenv("TAMBERLYN_RUN_DIR", runDirectory.c_str(), 1);
    std::atexit(removeRunDirectory);
    // The system's own keys come from rtnetlink; none are needed here.
    DynamicStore::setSystemKeysSource([] { return PropertyList::Dictionary{}; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto newline = input.find('\n');
    if (newline == std::string_view::npos || newline == 0 || newline > 200) return 0;
    std::string name(input.substr(0, newline));
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos || name == "." || name == "..")
        return 0;
    const auto store = runDirectory / "store";
    {
        std::ofstream file(store / name, std::ios::binary);
        file.write(input.data() + newline + 1, static_cast<std::streamsize>(size - newline - 1));
    }
    static auto session = DynamicStore::create("fuzz");
    if (!session) std::abort();
    for (const auto& key : session->copyKeyList(".*")) (void)session->copyValue(key);
    (void)session->copyMultiple({"State:/Network/Global/IPv4"}, {"State:/Network/Service/.*"});
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(store, error)) std::filesystem::remove_all(entry.path(), error);
    return 0;
}
