// "tamberlyn://" links: connect or disconnect a connection by name, and in the customer
// edition signed commands that bring a whole connection (checked with "uri_verify.pem" of the
// user's support folder). Link control is off unless "AllowURLControl" is on. Unsigned links
// never report anything; a signed link's failure is a "Link error" line of the global log.
//
//   tamberlyn://connect/<name>[/<username>/<password>]
//   tamberlyn://disconnect/<name>
//   tamberlyn://enc/<URL-safe Base64 of "connect/..." or another form>
//   tamberlyn://launch-explicit/connect/<parameter>.../<signature>
//   tamberlyn://launch-explicit/disconnect/<name>/<signature>
//
// Each part is percent-encoded; a signature is an RSA PKCS#1 v1.5 SHA-1 signature over the
// command exactly as the link carries it, still percent-encoded (every part before it joined
// with "/"), URL-safe Base64.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn {

// The parts after the scheme, with an "enc" form decoded; nothing for a link to ignore.
std::optional<std::vector<std::string>> linkComponents(std::string_view link);

struct LinkCommand {
    enum class Kind { none, connect, disconnect, importLinked, error };
    Kind kind = Kind::none;
    std::string name;
    std::optional<std::string> username, password;
    std::vector<std::string> parameters; // importLinked's, decoded
    std::string error;                   // the global log's line
    bool operator==(const LinkCommand&) const = default;
};

struct LinkContext {
    bool allowURLControl = false;
    bool signedLinks = false; // the customer edition
    std::filesystem::path publicKeyFile;
};

// What a link asks for.
LinkCommand readLink(std::string_view link, const LinkContext& context);

// Does what the link asks of the running application; main thread.
void processLink(const std::string& link);

// The link as a log may show it: without credentials or a connection's parts.
std::string linkForLog(std::string_view link);

} // namespace tamberlyn
