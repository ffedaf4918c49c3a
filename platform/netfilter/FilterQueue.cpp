#include "platform/netfilter/FilterQueue.hpp"

#include "platform/security/SystemLog.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace platform {

std::unique_ptr<FilterQueue> FilterQueue::open(std::uint16_t queueNumber, Decision decision, std::string* error)
{
    std::unique_ptr<FilterQueue> queue(new FilterQueue());
    queue->decision_ = std::move(decision);
    auto fail = [&](const char* what) -> std::unique_ptr<FilterQueue> {
        if (error) *error = std::string(what) + ": " + std::strerror(errno);
        return nullptr;
    };
    queue->handle_ = nfq_open();
    if (!queue->handle_) return fail("nfq_open");
    queue->queue_ = nfq_create_queue(queue->handle_, queueNumber, &FilterQueue::callback, queue.get());
    if (!queue->queue_) return fail("nfq_create_queue");
    if (nfq_set_mode(queue->queue_, NFQNL_COPY_PACKET, 0xffff) < 0) return fail("nfq_set_mode");
    // A full queue drops rather than accepts: the filter fails closed.
    nfq_set_queue_flags(queue->queue_, NFQA_CFG_F_FAIL_OPEN, 0);
    if (::pipe2(queue->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe");
    ::fcntl(nfq_fd(queue->handle_), F_SETFD, FD_CLOEXEC);
    queue->thread_ = std::thread([raw = queue.get()] { raw->run(); });
    return queue;
}

FilterQueue::~FilterQueue()
{
    close();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
}

void FilterQueue::close()
{
    if (thread_.joinable()) {
        const char byte = 0;
        (void)!::write(wake_[1], &byte, 1);
        thread_.join();
    }
    if (queue_) nfq_destroy_queue(queue_);
    queue_ = nullptr;
    if (handle_) nfq_close(handle_);
    handle_ = nullptr;
}

int FilterQueue::callback(nfq_q_handle* queue, ::nfgenmsg*, ::nfq_data* data, void* self)
{
    auto* header = nfq_get_msg_packet_hdr(data);
    if (!header) return 0;
    const std::uint32_t id = ntohl(header->packet_id);
    unsigned char* payload = nullptr;
    const int length = nfq_get_payload(data, &payload);
    bool accept = false;
    if (length > 0 && payload)
        accept = static_cast<FilterQueue*>(self)->decision_(payload, static_cast<std::size_t>(length));
    return nfq_set_verdict(queue, id, accept ? NF_ACCEPT : NF_DROP, 0, nullptr);
}

void FilterQueue::run()
{
    pthread_setname_np(pthread_self(), "filter queue");
    const int fd = nfq_fd(handle_);
    std::vector<char> buffer(0x10000 + 4096);
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            // ENOBUFS: the kernel dropped packets it could not hand over; keep reading.
            if (errno == ENOBUFS) continue;
            systemLog(std::string("Filter queue read failed: ") + std::strerror(errno));
            return;
        }
        nfq_handle_packet(handle_, buffer.data(), static_cast<int>(n));
    }
}

} // namespace platform
