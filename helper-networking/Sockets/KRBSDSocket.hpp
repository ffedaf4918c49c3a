#pragma once

// The client end of a Unix-domain stream socket named by a path: the helper's connection to
// an OpenVPN management socket. Reads never block inside recv (they wait for readiness with
// poll); sends may carry one descriptor as SCM_RIGHTS.
//
// One object may be used from several threads at once: a reader, a writer and whoever closes
// it. close() shuts the connection down before the descriptor goes, which wakes a blocked
// reader; the descriptor itself is closed only when no call still uses it, so that its number
// cannot be reused under a running read or send.

#include "helper-networking/Buffer/KRBuffer.hpp"
#include "helper-networking/Sockets/KRSocket.hpp"
#include "helper-networking/Sockets/KRTerminatedReads.hpp"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kr {

class KRBSDSocket : public KRTerminatedReads<KRBSDSocket, KRSocket> {
public:
    static std::shared_ptr<KRBSDSocket> socketWithSocketPath(const std::string& path);
    // Not connected yet. Sets the process's SIGPIPE handling to ignore.
    explicit KRBSDSocket(std::string path);
    ~KRBSDSocket() override;
    KRBSDSocket(const KRBSDSocket&) = delete;
    KRBSDSocket& operator=(const KRBSDSocket&) = delete;

    // A new blocking socket connected to the path; may be called again after a failure.
    bool connect();

    // Time-outs are whole seconds per wait for the next byte; 0 or less waits without limit.
    std::int64_t readData(std::uint32_t length, std::uint8_t* destination);
    std::int64_t readData(std::uint32_t length, KRBuffer& buffer);
    std::shared_ptr<KRBuffer> readDataTerminatedBy(const void* terminator, std::int32_t terminatorLength,
                                                   std::int32_t timeout);

    bool sendString(const std::string& text);
    // The descriptor travels only when it is 1 or more.
    bool sendString(const std::string& text, std::int32_t fileDescriptor);
    std::int64_t sendRawData(const void* data, std::int32_t length, bool waitForAll);
    std::int64_t sendRawData(const void* data, std::int32_t length, bool waitForAll, std::int32_t fileDescriptor);
    ssize_t sendData(const void* data, std::int64_t length, std::int32_t fileDescriptor);
    std::int64_t sendBuffer(KRBuffer& buffer);
    std::int64_t sendBuffer(KRBuffer& buffer, bool waitForAll);

    bool setBlocking(bool blocking);
    std::string remotePath() const { return path_; }
    // The last descriptor made by connect, still after close.
    std::int32_t fileDescriptor() const { return socket_.load(); }
    bool isOpen() const override { return socketState_.load() == 1; }
    void close() override;

    // The peer's credentials (SO_PEERCRED); nothing when not open.
    struct PeerCredentials {
        pid_t pid;
        uid_t uid;
        gid_t gid;
    };
    std::optional<PeerCredentials> peerCredentials();

private:
    // Marks a system call on the descriptor; false when the socket is not open.
    bool enter();
    void leave();

    std::atomic<std::int32_t> socket_{-1};
    const std::string path_;
    std::atomic<std::int32_t> socketState_{0};
    bool nonBlocking_ = false;  // set non-blocking by the last successful setBlocking

    std::mutex useMutex_;  // guards the two below, never held across a system call that waits
    int users_ = 0;
    bool closePending_ = false;
    int pendingDescriptor_ = -1;
};

} // namespace kr
