#include "com_corvantis_TamberlynHelper/Helper/RouteRecord.hpp"

#include "CorvantisCore/Core/Platform.hpp"
#include "CorvantisCore/Core/ToolPaths.hpp"
#include "platform/foundation/AtomicFile.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"

#include <algorithm>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlyn::helper {

namespace fs = std::filesystem;
using platform::PropertyList;

namespace {

// Tasks record from their own queues; one writer at a time keeps each file whole.
std::mutex recordMutex;

constexpr std::size_t maximumRecordBytes = 256 * 1024;
constexpr std::size_t maximumRoutes = 1024;
constexpr std::size_t maximumWords = 32;
constexpr std::size_t maximumWordLength = 256;

// A regular file of root's, not reached through a link; nothing otherwise.
std::optional<platform::Data> readRecord(const fs::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<platform::Data> bytes;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        static_cast<std::size_t>(st.st_size) <= maximumRecordBytes) {
        platform::Data data(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        if (done == data.size()) bytes = std::move(data);
    }
    ::close(fd);
    return bytes;
}

std::vector<RouteWords> readRoutes(const fs::path& file)
{
    auto bytes = readRecord(file);
    if (!bytes) return {};
    return RouteRecord::parse(*bytes).value_or(std::vector<RouteWords>{});
}

} // namespace

fs::path RouteRecord::folder() { return platform::Paths::runDirectory() / "routes"; }

RouteRecord RouteRecord::forConnection(const fs::path& connectionFolder)
{
    return RouteRecord(folder() / (connectionFolder.filename().string() + ".plist"));
}

std::optional<std::vector<RouteWords>> RouteRecord::parse(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() > maximumRecordBytes) return std::nullopt;
    PropertyList value;
    try {
        value = platform::PropertyListSerialization::propertyList(bytes);
    } catch (const platform::PropertyListError&) {
        return std::nullopt;
    }
    const auto* entries = value.asArray();
    if (!entries || entries->size() > maximumRoutes) return std::nullopt;
    std::vector<RouteWords> routes;
    for (const auto& entry : *entries) {
        const auto* words = entry.asArray();
        if (!words || words->empty() || words->size() > maximumWords) return std::nullopt;
        RouteWords route;
        for (const auto& word : *words) {
            const auto* text = word.asString();
            if (!text || text->empty() || text->size() > maximumWordLength) return std::nullopt;
            route.push_back(*text);
        }
        routes.push_back(std::move(route));
    }
    return routes;
}

void RouteRecord::write(const std::vector<RouteWords>& routes) const
{
    std::error_code ignored;
    if (routes.empty()) {
        fs::remove(file_, ignored);
        return;
    }
    fs::create_directories(file_.parent_path(), ignored);
    ::chmod(file_.parent_path().c_str(), 0700);
    PropertyList::Array entries;
    for (const auto& route : routes) entries.emplace_back(PropertyList::Array(route.begin(), route.end()));
    const auto bytes = platform::PropertyListSerialization::xmlData(PropertyList(std::move(entries)));
    platform::writeFileAtomically(file_, bytes, 0600);
}

void RouteRecord::willAdd(const RouteWords& route) const
{
    std::lock_guard lock(recordMutex);
    auto routes = readRoutes(file_);
    routes.push_back(route);
    write(routes);
}

void RouteRecord::deleted(const RouteWords& route) const
{
    std::lock_guard lock(recordMutex);
    auto routes = readRoutes(file_);
    // The latest of equal entries goes: deletions undo additions from the last.
    auto found = std::find(routes.rbegin(), routes.rend(), route);
    if (found == routes.rend()) return;
    routes.erase(std::next(found).base());
    write(routes);
}

std::vector<RouteWords> RouteRecord::routes() const
{
    std::lock_guard lock(recordMutex);
    return readRoutes(file_);
}

void RouteRecord::removeRoutes(const RouteTool& tool) const
{
    std::lock_guard lock(recordMutex);
    const auto routes = readRoutes(file_);
    for (auto route = routes.rbegin(); route != routes.rend(); ++route) {
        std::vector<std::string> arguments{"delete"};
        arguments.insert(arguments.end(), route->begin(), route->end());
        // A route that went with its device, or never came, fails here; that is fine.
        tool(arguments);
    }
    std::error_code ignored;
    fs::remove(file_, ignored);
}

void RouteRecord::removeAllLeftRoutes(const RouteTool& tool)
{
    std::error_code error;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder(), error))
        if (entry.path().extension() == ".plist") files.push_back(entry.path());
    for (const auto& file : files) RouteRecord(file).removeRoutes(tool);
}

int RouteRecord::runRouteTool(const std::vector<std::string>& arguments)
{
    return corvantis::Platform::runProcess(corvantis::ToolPaths::resolve("/sbin/route"), arguments, std::nullopt,
                                           std::nullopt, 10, true)
        .status;
}

} // namespace tamberlyn::helper
