#pragma once

#include <map>
#include <string>
#include <string_view>

namespace platform {

using ScriptEnvironment = std::map<std::string, std::string>;

// The PATH a connection script run as root gets, whatever its request said.
inline constexpr std::string_view kRootScriptPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// Whether openvpn 2.6 documents the name as one of the variables it sets for a client's
// scripts (man openvpn, "Environmental Variables"), plus its setenv-safe OPENVPN_ names.
bool isScriptVariable(std::string_view name);

// What a connection script that runs as root may see of a request's environment: its
// openvpn script variables, and kRootScriptPath as PATH. Anything else (LD_*, BASH_ENV, ENV,
// IFS, PATH, ...) could change what the loader or a shell does as root.
ScriptEnvironment rootScriptEnvironment(const ScriptEnvironment& given);

}  // namespace platform
