/*
 * Reads and writes the content filter's settings as a property list in the system directory.
 * loadStored gives nothing when the file is missing, unacceptable or unreadable, and load turns
 * that into a default configuration. Saving needs root and replaces the file as a whole; the
 * overload with an authority checks the administrator right first.
 */
#include "platform/netfilter/FilterConfiguration.hpp"

#include "platform/foundation/AtomicFile.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

constexpr std::size_t maximumSize = 64 * 1024;

// A missing key or a value of another type counts as false.
bool flag(const PropertyList& list, const char* key)
{
    const auto* value = list.find(key);
    return value && value->isBool() && *value->asBool();
}

} // namespace

std::filesystem::path FilterConfiguration::path() { return Paths::systemDirectory() / "ContentFilter.plist"; }

FilterConfiguration FilterConfiguration::load() { return loadStored().value_or(FilterConfiguration{}); }

std::optional<FilterConfiguration> FilterConfiguration::loadStored()
{
    FilterConfiguration result;
    // O_NOFOLLOW makes the open fail if the file itself is a symbolic link.
    const int fd = ::open(path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::vector<std::uint8_t> bytes;
    // The checks use the open descriptor, so they describe the very file that is read. Mode 022
    // covers writing by group and others: 0664 is refused, while the 0644 used by save passes.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0 && (info.st_mode & 022) == 0 &&
        info.st_size <= static_cast<off_t>(maximumSize)) {
        bytes.resize(static_cast<std::size_t>(info.st_size));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        // Keeps only what was read if the file ended early or a read failed.
        bytes.resize(done);
    }
    ::close(fd);
    // A file that failed the checks also ends up here, as bytes was never filled.
    if (bytes.empty()) return std::nullopt;
    PropertyList list;
    try {
        list = PropertyListSerialization::propertyList(std::span<const std::uint8_t>(bytes));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!list.isDictionary()) return std::nullopt;
    result.enabled = flag(list, "Enabled");
    result.filterSockets = flag(list, "FilterSockets");
    result.filterPackets = flag(list, "FilterPackets");
    if (const auto* text = list.find("Description"); text && text->isString()) result.description = *text->asString();
    return result;
}

bool FilterConfiguration::isEnabled() { return load().enabled; }

bool FilterConfiguration::save(std::string* error) const
{
    if (::geteuid() != 0) {
        if (error) *error = "saving the filter configuration needs root";
        return false;
    }
    PropertyList::Dictionary list;
    list.emplace("Enabled", PropertyList(enabled));
    list.emplace("FilterSockets", PropertyList(filterSockets));
    list.emplace("FilterPackets", PropertyList(filterPackets));
    list.emplace("Description", PropertyList(description));
    // A failure here is not reported by itself; the write below then fails and fills error.
    std::error_code ignored;
    std::filesystem::create_directories(path().parent_path(), ignored);
    const auto bytes = PropertyListSerialization::xmlData(PropertyList(std::move(list)));
    return writeFileAtomically(path(), bytes, 0644, error);
}

bool FilterConfiguration::save(AuthorizationAuthority& authority, const AuthorizationSubject& subject,
                               std::string* error) const
{
    if (!authority.checkAuthorization(subject, administratorRight, true)) {
        if (error) *error = "administrator rights were not granted";
        return false;
    }
    // The right does not replace the root check, which still applies in this call.
    return save(error);
}

} // namespace platform
