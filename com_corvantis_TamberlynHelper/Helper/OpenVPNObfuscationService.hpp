#pragma once

// The helper's obfuscation service: the library's SOCKS service, made from a connection's
// obfuscation settings and listening on the port the start reserved.

#include "com_corvantis_TamberlynHelper/Helper/OpenVPNObfuscation.hpp"

#include "obfuscation/service/VpnObfsSocksService.hpp"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace tamberlyn::helper {

// The transport of the request's settings; nothing when its key is missing or unusable. An
// iat-mode that does not read is mode 0, said once through request.output.
std::optional<obfuscation::VpnObfsTransport> openVPNObfuscationTransport(const ObfuscationServiceRequest& request);

// The account other than root that OpenVPN runs as, decided as the adapter decides it: the
// daemon user (user id, primary group), when it is not root and can open the tunnel device.
// Nothing when OpenVPN runs as root.
std::optional<uid_t> openVPNRunUser(std::optional<std::pair<uid_t, gid_t>> daemonUser,
                                    const std::function<bool(uid_t, gid_t)>& canOpenTunDevice);

// Whether a client of the proxy, known by its user id, may use it: root, or openVPNUser.
bool obfuscationClientAllowed(std::optional<std::int64_t> clientUser, std::optional<uid_t> openVPNUser);

// Makes and starts the service for the request; nothing when the transport's key is missing
// or unusable or the service cannot be made. A start that fails leaves the service made.
// Only root and openVPNUser may use the proxy (obfuscationClientAllowed): it reaches any host
// without authentication.
std::shared_ptr<ObfuscationService> makeOpenVPNObfuscationService(ObfuscationServiceRequest& request,
                                                                  std::optional<uid_t> openVPNUser);

} // namespace tamberlyn::helper
