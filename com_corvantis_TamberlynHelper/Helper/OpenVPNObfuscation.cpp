#include "com_corvantis_TamberlynHelper/Helper/OpenVPNObfuscation.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace tamberlyn::helper {

std::optional<LocalPortReservation> LocalPortReservation::reserve()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return LocalPortReservation(fd, ntohs(address.sin_port));
}

LocalPortReservation::LocalPortReservation(LocalPortReservation&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), port_(other.port_)
{
}

LocalPortReservation& LocalPortReservation::operator=(LocalPortReservation&& other) noexcept
{
    if (this != &other) {
        close();
        descriptor_ = std::exchange(other.descriptor_, -1);
        port_ = other.port_;
    }
    return *this;
}

LocalPortReservation::~LocalPortReservation() { close(); }

int LocalPortReservation::take() { return std::exchange(descriptor_, -1); }

void LocalPortReservation::close()
{
    if (descriptor_ >= 0) ::close(std::exchange(descriptor_, -1));
}

void ObfuscationServiceHolder::set(std::shared_ptr<ObfuscationService> service)
{
    std::lock_guard lock(mutex_);
    service_ = std::move(service);
}

bool ObfuscationServiceHolder::hasService() const
{
    std::lock_guard lock(mutex_);
    return service_ != nullptr;
}

void ObfuscationServiceHolder::stop(const std::string& reason)
{
    std::shared_ptr<ObfuscationService> service;
    {
        std::lock_guard lock(mutex_);
        service = std::exchange(service_, nullptr);
    }
    // Outside the lock: the service's stop waits for its own threads.
    if (service) service->stop(reason);
}

} // namespace tamberlyn::helper
