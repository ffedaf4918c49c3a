#pragma once

// The control requests the OpenVPN program sends on its management socket, read from one
// (trimmed) line: ">EXECUTE:" a command line, "EXECUTE-ENV:" NAME=value for the next command,
// ">OPENTUN:" a device name, ">CLOSETUN:", ">OPENSF:" and ">CLOSESF:".

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamberlyn::helper {

struct OpenVPNControlRequest {
    enum class Kind { execute, executeEnvironment, openTunnel, closeTunnel, openSocketFilter, closeSocketFilter };

    Kind kind = Kind::execute;
    // execute: the program, then its arguments; empty when the line names none.
    std::vector<std::string> command;
    // executeEnvironment: the variable; none when the line gives no NAME=value.
    std::optional<std::pair<std::string, std::string>> variable;
    // openTunnel: the device name as written.
    std::string deviceName;

    // Nothing for a line that is no control request (it goes to the application).
    static std::optional<OpenVPNControlRequest> parse(const std::string& line);
};

} // namespace tamberlyn::helper
