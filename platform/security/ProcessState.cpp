#include "platform/security/ProcessState.hpp"

#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <filesystem>
#include <fcntl.h>
#include <climits>
#include <cstdint>
#include <map>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform {

namespace {

// Each names a library, a plug-in folder, or a file listing plug-ins to load.
constexpr std::string_view loadingNames[] = {
    // glibc's iconv modules, which GLib's conversions load.
    "GCONV_PATH",
    // GTK 3: modules, and the folders and lists its input-method, print and theme modules come from.
    "GTK_MODULES", "GTK3_MODULES", "GTK_PATH", "GTK_EXE_PREFIX", "GTK_IM_MODULE_FILE",
    // GIO's extension modules.
    "GIO_EXTRA_MODULES", "GIO_MODULE_DIR",
    // GdkPixbuf's image loaders.
    "GDK_PIXBUF_MODULE_FILE", "GDK_PIXBUF_MODULEDIR",
    // GStreamer's registry, which names the plug-in files it loads.
    "GST_REGISTRY", "GST_REGISTRY_1_0",
    // Mesa's and glvnd's drivers, which GDK's and WebKit's GL contexts load.
    "LIBGL_DRIVERS_PATH", "GBM_BACKENDS_PATH", "__EGL_VENDOR_LIBRARY_FILENAMES", "__EGL_VENDOR_LIBRARY_DIRS",
    "__GLX_VENDOR_LIBRARY_NAME",
    // libproxy's modules, loaded by GIO's proxy resolver.
    "PX_MODULE_PATH",
    // OpenSSL's configuration (an engine section loads any library), providers and engines.
    "OPENSSL_CONF", "OPENSSL_MODULES", "OPENSSL_ENGINES",
    // The token watcher's extra PKCS#11 module.
    "TAMBERLYN_PKCS11_MODULE",
};

// Every variable of the dynamic loader, and all of GStreamer's plug-in paths and scanners.
constexpr std::string_view loadingPrefixes[] = {"LD_", "GST_PLUGIN_"};

std::optional<std::string> readSmall(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while (text.size() < (1u << 16) && ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// Consumes one field ended by a space (or the end of the line).
std::string_view field(std::string_view& line)
{
    auto end = line.find(' ');
    auto value = line.substr(0, end);
    line = end == std::string_view::npos ? std::string_view() : line.substr(end + 1);
    return value;
}

template <typename T>
bool number(std::string_view text, T& value, int base)
{
    if (text.empty()) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

// The kernel writes a newline in a path as "\012"; other bytes stand as they are.
std::string unescapedPath(std::string_view text)
{
    std::string path;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text.substr(i + 1, 3) == "012") {
            path.push_back('\n');
            i += 3;
        } else {
            path.push_back(text[i]);
        }
    }
    return path;
}

bool writableByOthers(const struct stat& info) { return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

} // namespace

bool isCodeLoadingVariable(std::string_view name)
{
    for (auto known : loadingNames)
        if (name == known) return true;
    for (auto prefix : loadingPrefixes)
        if (name.starts_with(prefix)) return true;
    return false;
}

std::optional<std::string> codeLoadingVariableIn(std::string_view environment)
{
    while (!environment.empty()) {
        auto end = environment.find('\0');
        auto entry = environment.substr(0, end);
        environment = end == std::string_view::npos ? std::string_view() : environment.substr(end + 1);
        // An entry without "=" sets nothing.
        auto equals = entry.find('=');
        if (equals == std::string_view::npos) continue;
        if (isCodeLoadingVariable(entry.substr(0, equals))) return std::string(entry.substr(0, equals));
    }
    return std::nullopt;
}

std::optional<pid_t> tracerPidIn(std::string_view status)
{
    constexpr std::string_view key = "\nTracerPid:";
    auto at = status.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = status.substr(at + key.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    pid_t value = -1;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc() || value < 0 || (end != rest.data() + rest.size() && *end != '\n')) return std::nullopt;
    return value;
}

std::optional<bool> anyThreadTraced(pid_t pid)
{
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(folder.c_str());
    if (!tasks) return std::nullopt;
    bool traced = false, readable = true, any = false;
    while (auto* entry = ::readdir(tasks)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        auto status = readSmall(folder + "/" + entry->d_name + "/status");
        // A thread that ended while the folder was read is no tracer's.
        if (!status) continue;
        auto tracer = tracerPidIn(*status);
        if (!tracer) readable = false;
        else if (*tracer != 0) traced = true;
        any = true;
    }
    ::closedir(tasks);
    if (traced) return true;
    if (!readable || !any) return std::nullopt;
    return false;
}

std::optional<bool> attachableByItsUser(pid_t pid)
{
    struct stat info {};
    if (::stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &info) != 0) return std::nullopt;
    return info.st_uid != 0;
}

std::optional<std::vector<ExecutableMapping>> executableMappingsIn(std::string_view maps)
{
    std::vector<ExecutableMapping> mappings;
    while (!maps.empty()) {
        auto end = maps.find('\n');
        // The kernel ends every line; a text cut short is not read as if whole.
        if (end == std::string_view::npos) return std::nullopt;
        auto line = maps.substr(0, end);
        maps.remove_prefix(end + 1);
        auto range = field(line), permissions = field(line), offset = field(line), device = field(line),
             inode = field(line);
        auto dash = range.find('-'), colon = device.find(':');
        std::uint64_t start = 0, stop = 0, at = 0;
        ExecutableMapping mapping;
        if (dash == std::string_view::npos || !number(range.substr(0, dash), start, 16) ||
            !number(range.substr(dash + 1), stop, 16) || start >= stop || permissions.size() != 4 ||
            !number(offset, at, 16) || colon == std::string_view::npos ||
            !number(device.substr(0, colon), mapping.deviceMajor, 16) ||
            !number(device.substr(colon + 1), mapping.deviceMinor, 16) || !number(inode, mapping.inode, 10))
            return std::nullopt;
        const char x = permissions[2];
        if (x != 'x' && x != '-') return std::nullopt;
        if (x != 'x') continue;
        // The path starts after the padding; a file's path starts with "/".
        auto first = line.find_first_not_of(' ');
        mapping.path = first == std::string_view::npos ? std::string() : unescapedPath(line.substr(first));
        mappings.push_back(std::move(mapping));
    }
    return mappings;
}

namespace {

// The kernel's query of one mapping of /proc/<pid>/maps (linux/fs.h, Linux 6.11), which
// Debian 12's headers do not have yet.
struct MappingQuery {
    std::uint64_t size;
    std::uint64_t queryFlags;
    std::uint64_t queryAddress;
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t flags;
    std::uint64_t pageSize;
    std::uint64_t offset;
    std::uint64_t inode;
    std::uint32_t deviceMajor;
    std::uint32_t deviceMinor;
    std::uint32_t nameSize;
    std::uint32_t buildIdSize;
    std::uint64_t nameAddress;
    std::uint64_t buildIdAddress;
};
constexpr unsigned long mappingQueryRequest = _IOWR('f', 17, MappingQuery);
constexpr std::uint64_t queryExecutable = 0x04;
constexpr std::uint64_t queryCoveringOrNext = 0x10;

} // namespace

std::optional<std::vector<ExecutableMapping>> executableMappingsQueried(int mapsFd)
{
    std::vector<ExecutableMapping> mappings;
    std::vector<char> name(PATH_MAX + 1);
    for (std::uint64_t address = 0;;) {
        MappingQuery query{};
        query.size = sizeof query;
        query.queryFlags = queryExecutable | queryCoveringOrNext;
        query.queryAddress = address;
        query.nameAddress = reinterpret_cast<std::uintptr_t>(name.data());
        query.nameSize = static_cast<std::uint32_t>(name.size());
        if (::ioctl(mapsFd, mappingQueryRequest, &query) != 0) {
            // No mapping at or after the address: every one has been seen.
            if (errno == ENOENT) return mappings;
            return std::nullopt;
        }
        if (query.end <= address || query.end <= query.start) return std::nullopt;
        ExecutableMapping mapping;
        mapping.deviceMajor = query.deviceMajor;
        mapping.deviceMinor = query.deviceMinor;
        mapping.inode = query.inode;
        // The size counts the name's closing NUL; 0 for memory of no name.
        if (query.nameSize > 0 && query.nameSize <= name.size()) mapping.path.assign(name.data(), query.nameSize - 1);
        mappings.push_back(std::move(mapping));
        // Far beyond the kernel's default limit of mappings; the text's own bound decides.
        if (mappings.size() > (std::size_t{1} << 16)) return std::nullopt;
        address = query.end;
    }
}

std::optional<std::string> untrustedCodeIn(const std::vector<ExecutableMapping>& mappings,
                                           std::optional<FileIdentity> program)
{
    // Folders already found safe (true) or not, for this one check.
    std::map<std::string, bool> folders;
    const auto safeFolder = [&](const std::string& folder) {
        if (auto known = folders.find(folder); known != folders.end()) return known->second;
        struct stat info {};
        const bool safe = ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == 0 &&
                          !writableByOthers(info);
        folders.emplace(folder, safe);
        return safe;
    };
    for (const auto& mapping : mappings) {
        const auto& path = mapping.path;
        // Memory of no file: the kernel's pages, and what code of the program generates (the
        // JIT of Mesa's llvmpipe and of JavaScriptCore, a stack a library needs executable),
        // which only code already running in the process can write.
        if (mapping.inode == 0 && mapping.deviceMajor == 0 && mapping.deviceMinor == 0 &&
            (path.empty() || path.front() == '['))
            continue;
        if (path.empty() || path.front() != '/') return "executable memory of " + path + ", which is no file";
        // The mapped file itself, wherever it is now.
        if (program && major(program->device) == mapping.deviceMajor && minor(program->device) == mapping.deviceMinor &&
            program->inode == mapping.inode)
            continue;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || major(info.st_dev) != mapping.deviceMajor ||
            minor(info.st_dev) != mapping.deviceMinor || info.st_ino != mapping.inode)
            return path + " is no longer the file that was mapped";
        if (info.st_uid != 0 || writableByOthers(info)) return path + " is not root's alone";
        for (auto folder = std::filesystem::path(path).parent_path();; folder = folder.parent_path()) {
            if (!safeFolder(folder.string())) return path + " lies in " + folder.string() + ", which is not root's alone";
            if (folder == folder.root_path()) break;
        }
    }
    return std::nullopt;
}

} // namespace platform
