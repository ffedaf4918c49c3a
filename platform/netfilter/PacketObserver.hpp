#pragma once

// Watches the packets of every interface (AF_PACKET, cooked: the IP packet without its link
// header) on a thread of its own and hands each to a callback with its interface and
// direction. It only observes: a verdict cannot hold or drop what it sees.

#include "platform/netfilter/NetworkExtension.hpp"

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace platform {

class PacketObserver {
public:
    using Callback = std::function<void(const NWInterface& interface, NETrafficDirection direction,
                                        const std::uint8_t* bytes, std::size_t length)>;

    static std::unique_ptr<PacketObserver> open(Callback callback, std::string* error = nullptr);
    ~PacketObserver();
    PacketObserver(const PacketObserver&) = delete;
    PacketObserver& operator=(const PacketObserver&) = delete;
    void close();

private:
    PacketObserver() = default;
    void run();

    Callback callback_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

} // namespace platform
