#pragma once

// The routes a task's OpenVPN program has added through us, kept in a root-only file in the
// run folder. openvpn's down hook takes them away only while openvpn, the program and this
// helper all still run; whoever outlives them uses the record instead: this helper when the
// task ends, or its next run at start-up. One record per connection folder.

#include "platform/foundation/PropertyList.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tamberlyn::helper {

// A route as the route tool takes it after its "add" or "delete".
using RouteWords = std::vector<std::string>;

class RouteRecord {
public:
    // Runs the route tool with these arguments ("delete" first); its exit status.
    using RouteTool = std::function<int(const std::vector<std::string>& arguments)>;

    // $TAMBERLYN_RUN_DIR/routes
    static std::filesystem::path folder();
    // The record of the task whose program runs in `connectionFolder`.
    static RouteRecord forConnection(const std::filesystem::path& connectionFolder);
    explicit RouteRecord(std::filesystem::path file) : file_(std::move(file)) {}

    // Recorded before the route is added, so that a crash in between leaves it known.
    void willAdd(const RouteWords& route) const;
    // After a deletion that succeeded.
    void deleted(const RouteWords& route) const;
    std::vector<RouteWords> routes() const;
    // Deletes every recorded route, the last added first, then the record.
    void removeRoutes(const RouteTool& tool) const;
    // Every record left in the folder, as removeRoutes does.
    static void removeAllLeftRoutes(const RouteTool& tool);
    // The standard tool: our /sbin/route.
    static int runRouteTool(const std::vector<std::string>& arguments);

    // The routes in a record's bytes; nothing unless it is an array of routes, each a non-empty
    // array of texts (within sane sizes).
    static std::optional<std::vector<RouteWords>> parse(std::span<const std::uint8_t> bytes);

    const std::filesystem::path& file() const { return file_; }

private:
    void write(const std::vector<RouteWords>& routes) const;
    std::filesystem::path file_;
};

} // namespace tamberlyn::helper
