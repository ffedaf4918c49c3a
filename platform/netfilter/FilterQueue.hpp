#pragma once

// Reads one NFQUEUE on a thread of its own and answers every queued packet with the verdict
// of the decision function (true: accept). Packets arrive whole (up to 64 KiB).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

struct nfq_handle;
struct nfq_q_handle;
struct nfgenmsg;
struct nfq_data;

namespace platform {

class FilterQueue {
public:
    using Decision = std::function<bool(const std::uint8_t* packet, std::size_t length)>;

    // Nothing when the queue cannot be bound (another reader holds it, no privileges).
    static std::unique_ptr<FilterQueue> open(std::uint16_t queueNumber, Decision decision, std::string* error = nullptr);
    ~FilterQueue();
    FilterQueue(const FilterQueue&) = delete;
    FilterQueue& operator=(const FilterQueue&) = delete;

    // Stops reading and unbinds the queue; waits for the reading thread.
    void close();

private:
    FilterQueue() = default;
    void run();
    static int callback(nfq_q_handle* queue, ::nfgenmsg*, ::nfq_data* data, void* self);

    Decision decision_;
    nfq_handle* handle_ = nullptr;
    nfq_q_handle* queue_ = nullptr;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

} // namespace platform
