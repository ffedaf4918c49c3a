#include "com_corvantis_TamberlynHelper/Helper/ResolverApplier.hpp"

#include "CorvantisCore/Core/Platform.hpp"
#include "platform/foundation/AtomicFile.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/sysconfig/SystemNetworkState.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tamberlyn::helper {

namespace fs = std::filesystem;

namespace {

// Saved-state entries: exactly one of the first three describes the original file; the last
// names the links systemd-resolved was told about, one a line.
constexpr const char* originalContents = "original";
constexpr const char* originalLink = "original-link";
constexpr const char* originalMissing = "original-missing";
constexpr const char* resolvedInterface = "resolved-interface";

std::optional<std::string> readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

// Readers see the old or the new file. One that is a mount point of its own cannot be renamed
// over: its contents are replaced where it is, which readers may see half written for a moment.
bool writeFileAtomically(const fs::path& path, const std::string& text, mode_t mode)
{
    return platform::writeFileAtomically(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                         {.mode = mode, .rewriteMountPointInPlace = true});
}

bool makeSymlinkAtomically(const fs::path& path, const std::string& target)
{
    fs::path temporary = path.parent_path() / ("." + path.filename().string() + ".tamberlyn-link");
    unlink(temporary.c_str());
    if (symlink(target.c_str(), temporary.c_str()) != 0) return false;
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool plainWord(const std::string& text)
{
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '%')) return false;
    return true;
}

std::optional<fs::path> systemResolvectl()
{
    for (const char* candidate : {"/usr/bin/resolvectl", "/bin/resolvectl"})
        if (access(candidate, X_OK) == 0) return fs::path(candidate);
    return std::nullopt;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

std::vector<std::string> stringsOf(const platform::PropertyList::Dictionary& dns, const char* key)
{
    std::vector<std::string> strings;
    auto found = dns.find(key);
    if (found == dns.end() || !found->second.asArray()) return strings;
    for (const auto& entry : *found->second.asArray())
        if (entry.asString()) strings.push_back(*entry.asString());
    return strings;
}

} // namespace

ResolverApplier::Settings ResolverApplier::systemSettings()
{
    Settings settings;
    const char* apply = std::getenv("TAMBERLYN_APPLY_SYSTEM_DNS");
    settings.enabled = !(apply && std::string(apply) == "0");
    settings.resolverFile = "/etc/resolv.conf";
    // Not the run folder: the rewritten file outlives a reboot, so its original must too.
    settings.savedState = platform::Paths::systemDirectory() / "resolver";
    return settings;
}

ResolverApplier::ResolverApplier(Settings settings) : settings_(std::move(settings)) {}

void ResolverApplier::log(const std::string& line) const
{
    if (settings_.log) settings_.log(line);
}

std::optional<fs::path> ResolverApplier::resolvectl() const
{
    if (settings_.resolvectl) return settings_.resolvectl;
    return systemResolvectl();
}

bool ResolverApplier::usesResolved() const
{
    if (settings_.useResolved) return *settings_.useResolved;
    return fs::exists("/run/systemd/resolve/io.systemd.Resolve") && resolvectl().has_value();
}

std::optional<ResolverApplier::Original> ResolverApplier::original()
{
    if (!settings_.enabled || usesResolved()) return std::nullopt;
    std::error_code error;
    fs::create_directories(settings_.savedState, error);
    if (error || !saveOriginal()) return std::nullopt;
    const fs::path& saved = settings_.savedState;
    std::optional<std::string> text;
    if (fs::exists(saved / originalMissing, error)) {
        text = std::string();
    } else if (auto target = readFile(saved / originalLink)) {
        // The link's file is its manager's, kept up to date while our file stands in its place.
        fs::path linked(*target);
        text = readFile(linked.is_absolute() ? linked : settings_.resolverFile.parent_path() / linked);
        if (!text) text = std::string();
    } else {
        text = readFile(saved / originalContents);
    }
    if (!text) return std::nullopt;
    auto dns = platform::SystemNetworkState::resolverConfiguration(*text);
    return Original{stringsOf(dns, "ServerAddresses"), stringsOf(dns, "SearchDomains")};
}

std::string ResolverApplier::resolverFileText(const std::string& interfaceName, const std::vector<std::string>& servers,
                                              const std::vector<std::string>& searchDomains)
{
    std::string text = "# Written by Tamberlyn for " + (plainWord(interfaceName) ? interfaceName : "a VPN") +
                       "; the original comes back when the VPN disconnects.\n";
    for (const auto& server : servers)
        if (plainWord(server)) text += "nameserver " + server + "\n";
    std::string search;
    for (const auto& domain : searchDomains)
        if (plainWord(domain)) search += " " + domain;
    if (!search.empty()) text += "search" + search + "\n";
    return text;
}

bool ResolverApplier::hasSavedState() const
{
    std::error_code error;
    for (const char* entry : {originalContents, originalLink, originalMissing, resolvedInterface})
        if (fs::exists(settings_.savedState / entry, error) || fs::is_symlink(settings_.savedState / entry, error))
            return true;
    return false;
}

bool ResolverApplier::apply(const std::string& interfaceName, const std::vector<std::string>& servers,
                            const std::vector<std::string>& searchDomains)
{
    if (!settings_.enabled) return true;
    std::error_code error;
    fs::create_directories(settings_.savedState, error);
    if (error) {
        log("Could not make the folder for the saved resolver configuration: " + error.message());
        return false;
    }
    if (usesResolved()) return applyResolved(interfaceName, servers, searchDomains);
    return applyFile(interfaceName, servers, searchDomains);
}

bool ResolverApplier::runResolvectl(const std::vector<std::vector<std::string>>& commands)
{
    auto tool = resolvectl();
    if (!tool) return false;
    bool ok = true;
    for (const auto& arguments : commands) {
        auto result = corvantis::Platform::runProcess(*tool, arguments, std::nullopt, std::nullopt, 10, true);
        if (result.status != 0) {
            log("resolvectl " + arguments[0] + " failed with status " + std::to_string(result.status));
            ok = false;
        }
    }
    return ok;
}

bool ResolverApplier::rememberLink(const std::string& interfaceName)
{
    auto links = linesOf(readFile(settings_.savedState / resolvedInterface).value_or(""));
    if (std::find(links.begin(), links.end(), interfaceName) != links.end()) return true;
    links.push_back(interfaceName);
    std::string text;
    for (const auto& link : links) text += link + "\n";
    return writeFileAtomically(settings_.savedState / resolvedInterface, text, 0600);
}

bool ResolverApplier::applyResolved(const std::string& interfaceName, const std::vector<std::string>& servers,
                                    const std::vector<std::string>& searchDomains)
{
    if (!resolvectl() || !rememberLink(interfaceName)) return false;
    std::vector<std::string> dns{"dns", interfaceName};
    for (const auto& server : servers) dns.push_back(server);
    // "~." makes this link the route for every name, which is what full DNS means.
    std::vector<std::string> domains{"domain", interfaceName, "~."};
    for (const auto& domain : searchDomains) domains.push_back(domain);
    return runResolvectl({dns, domains, {"default-route", interfaceName, "yes"}});
}

bool ResolverApplier::applySplitLink(const std::string& interfaceName, const std::vector<std::string>& servers,
                                     const std::vector<std::string>& domains)
{
    if (!settings_.enabled || !usesResolved()) return false;
    std::error_code error;
    fs::create_directories(settings_.savedState, error);
    if (error || !resolvectl() || !rememberLink(interfaceName)) return false;
    std::vector<std::string> dns{"dns", interfaceName};
    for (const auto& server : servers) dns.push_back(server);
    // Routing-only domains: just these names go to this link's servers.
    std::vector<std::string> routing{"domain", interfaceName};
    for (const auto& domain : domains) routing.push_back("~" + domain);
    return runResolvectl({dns, routing, {"default-route", interfaceName, "no"}});
}

bool ResolverApplier::revertLink(const std::string& interfaceName)
{
    if (!settings_.enabled) return true;
    auto links = linesOf(readFile(settings_.savedState / resolvedInterface).value_or(""));
    auto found = std::find(links.begin(), links.end(), interfaceName);
    if (found == links.end()) return true;
    bool ok = runResolvectl({{"revert", interfaceName}});
    links.erase(found);
    std::error_code error;
    if (links.empty()) {
        fs::remove(settings_.savedState / resolvedInterface, error);
    } else {
        std::string text;
        for (const auto& link : links) text += link + "\n";
        ok = writeFileAtomically(settings_.savedState / resolvedInterface, text, 0600) && ok;
    }
    return ok;
}

bool ResolverApplier::saveOriginal()
{
    const fs::path& file = settings_.resolverFile;
    const fs::path& saved = settings_.savedState;
    std::error_code error;
    // A save from an earlier apply is the real original; never overwrite it with our own file.
    for (const char* entry : {originalContents, originalLink, originalMissing})
        if (fs::exists(saved / entry, error)) return true;
    if (fs::is_symlink(file, error)) {
        auto target = fs::read_symlink(file, error);
        return !error && writeFileAtomically(saved / originalLink, target.string(), 0600);
    }
    if (!fs::exists(file, error)) return writeFileAtomically(saved / originalMissing, "", 0600);
    auto contents = readFile(file);
    return contents && writeFileAtomically(saved / originalContents, *contents, 0600);
}

bool ResolverApplier::applyFile(const std::string& interfaceName, const std::vector<std::string>& servers,
                                const std::vector<std::string>& searchDomains)
{
    if (!saveOriginal()) {
        log("Could not save the resolver configuration " + settings_.resolverFile.string());
        return false;
    }
    if (!writeFileAtomically(settings_.resolverFile, resolverFileText(interfaceName, servers, searchDomains), 0644)) {
        log("Could not write the resolver configuration " + settings_.resolverFile.string());
        return false;
    }
    return true;
}

bool ResolverApplier::restore()
{
    if (!settings_.enabled) return true;
    const fs::path& saved = settings_.savedState;
    const fs::path& file = settings_.resolverFile;
    std::error_code error;
    bool ok = true;
    if (auto links = readFile(saved / resolvedInterface)) {
        if (resolvectl())
            for (const auto& link : linesOf(*links)) ok = runResolvectl({{"revert", link}}) && ok;
        // A link that is gone has nothing left to revert.
        fs::remove(saved / resolvedInterface, error);
    }
    if (auto contents = readFile(saved / originalContents)) {
        if (writeFileAtomically(file, *contents, 0644))
            fs::remove(saved / originalContents, error);
        else
            ok = false;
    } else if (auto target = readFile(saved / originalLink)) {
        if (makeSymlinkAtomically(file, *target))
            fs::remove(saved / originalLink, error);
        else
            ok = false;
    } else if (fs::exists(saved / originalMissing, error)) {
        fs::remove(file, error);
        if (!error) fs::remove(saved / originalMissing, error);
        else ok = false;
    }
    if (!ok) log("Could not restore the resolver configuration " + file.string());
    return ok;
}

} // namespace tamberlyn::helper
