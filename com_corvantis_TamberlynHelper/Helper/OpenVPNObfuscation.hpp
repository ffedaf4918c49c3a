#pragma once

// What the OpenVPN start needs of the local SOCKS obfuscation service: a local port that stays
// taken from the moment it is written into the configuration until the service listens on it,
// and a service that is stopped on every path that does not end in a running task.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn::helper {

// A TCP socket bound to 127.0.0.1 on a port the system chose, already listening, so that no
// other local process can take the port before the service does.
class LocalPortReservation {
public:
    // Nothing when no socket can be bound.
    static std::optional<LocalPortReservation> reserve();

    LocalPortReservation(LocalPortReservation&& other) noexcept;
    LocalPortReservation& operator=(LocalPortReservation&& other) noexcept;
    LocalPortReservation(const LocalPortReservation&) = delete;
    LocalPortReservation& operator=(const LocalPortReservation&) = delete;
    ~LocalPortReservation();

    int port() const { return port_; }
    // The listening descriptor, -1 once taken or closed.
    int descriptor() const { return descriptor_; }
    // Hands the descriptor to its new owner; the reservation no longer closes it.
    int take();
    void close();

private:
    LocalPortReservation(int descriptor, int port) : descriptor_(descriptor), port_(port) {}
    int descriptor_ = -1;
    int port_ = 0;
};

// A running obfuscation service, as the runtime makes it.
class ObfuscationService {
public:
    virtual ~ObfuscationService() = default;
    virtual void stop(const std::string& reason) = 0;
};

// What the runtime gets to make and start one service.
struct ObfuscationServiceRequest {
    std::string transport;              // "obfs2", "obfs3", "scramblesuit" or "obfs4"
    std::vector<std::string> key;       // the last obfuscationkey list; empty when there is none
    LocalPortReservation& listener;     // take() it to listen on the reserved port
    std::function<void(const std::string&)> output;  // each log line, for "obfsOutput"
};

// Makes and starts the service; nothing when it cannot (OpenVPN then starts without one).
using ObfuscationServiceMaker = std::function<std::shared_ptr<ObfuscationService>(ObfuscationServiceRequest&)>;

// The service of one start, shared with the task's termination handler. stop() stops it once.
class ObfuscationServiceHolder {
public:
    void set(std::shared_ptr<ObfuscationService> service);
    bool hasService() const;
    void stop(const std::string& reason);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<ObfuscationService> service_;
};

} // namespace tamberlyn::helper
