#include "platform/security/ProcessState.hpp"

#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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

} // namespace platform
