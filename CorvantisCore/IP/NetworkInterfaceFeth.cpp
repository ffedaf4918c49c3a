#include "CorvantisCore/IP/NetworkInterfaceFeth.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "CorvantisCore/IP/NetworkInterface_PrivateAPI.hpp"
#include "CorvantisCore/IP/internal/LinkSocket.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/sysconfig/DynamicStore.hpp"

namespace corvantis {
namespace {

bool nameIsFree(const std::string& name) { return if_nametoindex(name.c_str()) == 0; }

void setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void closeExchanged(std::atomic<std::int32_t>& descriptor) {
  int fd = descriptor.exchange(-1);
  if (fd >= 0) ::close(fd);
}

std::string words(const std::vector<NetworkInterface::IfconfigArgument>& arguments) {
  std::string text;
  for (const auto& argument : arguments) {
    if (!text.empty()) text += ' ';
    if (auto* s = std::get_if<std::string>(&argument)) text += *s;
    else if (auto* n = std::get_if<std::int64_t>(&argument)) text += std::to_string(*n);
    else text += std::get<EtherAddress>(argument).address();
  }
  return text;
}

}  // namespace

std::shared_ptr<NetworkInterfaceFeth> NetworkInterfaceFeth::make() {
  return std::shared_ptr<NetworkInterfaceFeth>(new NetworkInterfaceFeth());
}

NetworkInterfaceFeth::NetworkInterfaceFeth() = default;

NetworkInterfaceFeth::~NetworkInterfaceFeth() { closeFakeEthernet(); }

std::optional<std::string> NetworkInterfaceFeth::fethAdapterName() const {
  std::lock_guard lock(mutex_);
  return fethAdapterName_;
}

std::optional<std::string> NetworkInterfaceFeth::fethPairedAdapterName() const {
  std::lock_guard lock(mutex_);
  return fethPairedAdapterName_;
}

void NetworkInterfaceFeth::log(LogLevel level, const std::string& line) const {
  if (auto logger = logger_.lock()) logger->log(level, line);
}

bool NetworkInterfaceFeth::openFakeEthernet(NetworkInterface& owner, std::int64_t index) {
  logger_ = owner.logger;
  closing_ = false;
  log(LogLevel::error, "Opening Fake Ethernet network interface...");
  {
    std::lock_guard lock(mutex_);
    fethAdapterName_.reset();
    fethPairedAdapterName_.reset();
  }
  std::int64_t first = 20, last = 254;
  if (index >= 0) first = last = index;
  std::optional<std::string> a, b;
  for (std::int64_t unit = first; unit <= last && !a; ++unit) {
    std::string candidate = "feth" + std::to_string(unit);
    if (candidate.size() >= IFNAMSIZ || !nameIsFree(candidate)) continue;
    for (std::int64_t k = 1000; k <= 1254; ++k) {
      std::string peer = "feth" + std::to_string(unit + k);
      if (peer.size() < IFNAMSIZ && nameIsFree(peer)) {
        a = candidate;
        b = peer;
        break;
      }
    }
  }
  if (!a) {
    log(LogLevel::error, "No available feth devices could be found");
    return false;
  }
  log(LogLevel::info, "Feth device " + *a + ", Paired device " + *b);

  // The veth peer takes any MTU up to 65535, so it gets the largest a fake-Ethernet peer has.
  const std::int64_t maxMTU = FETH_MAX_MTU;

  links_ = std::make_unique<internal::LinkSocket>();
  if (!links_->ok() || links_->createVethPair(*a, *b) != 0) {
    log(LogLevel::error, "Failed to create " + *a);
    links_.reset();
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    fethAdapterName_ = a;
    fethPairedAdapterName_ = b;
  }

  if (!owner.etherAddress) owner.etherAddress = EtherAddress::random(true);
  bool addressUsable = owner.etherAddress.has_value();
  if (!addressUsable) {
    log(LogLevel::error, "A valid ethernet address could not be generated");
  } else {
    for (const auto& address : EtherAddress::systemEtherAddresses()) {
      if (address.address() == owner.etherAddress->address()) {
        log(LogLevel::error, "Ethernet address " + address.address() + " is already in use");
        addressUsable = false;
        break;
      }
    }
  }
  if (!addressUsable) {
    // Nothing of a pair that cannot open is left behind.
    closeFakeEthernet();
    return false;
  }

  // The pair is peered when made. A pair whose configuration failed still opens; the log says.
  const std::vector<std::vector<NetworkInterface::IfconfigArgument>> configuration = {
      {*a, std::string("lladdr"), *owner.etherAddress},
      {*b, std::string("mtu"), maxMTU, std::string("up")},
      {*a, std::string("mtu"), std::string("1500"), std::string("up")},
  };
  for (const auto& arguments : configuration) {
    if (std::int32_t status = NetworkInterface::runIfconfig(arguments); status != 0)
      log(LogLevel::error, "ifconfig " + words(arguments) + " failed with status " + std::to_string(status));
  }

  addFethDynamicStoreKeys();
  if (!createFethSockets()) {
    log(LogLevel::error, "Failed to create sockets for " + *a + " " + *b);
    closeFakeEthernet();
    return false;
  }
  owner.fileDescriptor = fethSocketPair_[0].load();
  owner.bsdAdapter = *a;
  owner.status = NetworkInterface::Status::open;
  owner.openedType = NetworkInterface::SupportedTypes::feth;
  return true;
}

bool NetworkInterfaceFeth::createFethSockets() {
  auto a = fethAdapterName(), b = fethPairedAdapterName();
  if (!a || !b) return false;
  std::int32_t writeFd = -1, readFd = -1;
  bool made = NetworkInterface_PrivateAPI::createSocketsForFeth(&writeFd, &readFd, *a, *b);
  fethWriteFd_ = writeFd;
  fethReadFd_ = readFd;
  if (!made) return false;
  setNonBlocking(readFd);
  setNonBlocking(writeFd);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  fethSocketPair_[0] = pair[0];
  fethSocketPair_[1] = pair[1];
  setNonBlocking(pair[0]);
  setNonBlocking(pair[1]);
  const int size = 65536;
  for (int fd : {pair[0], pair[1], writeFd}) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  int stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) return false;
  stopFd_ = stop;
  {
    std::lock_guard lock(mutex_);
    loopRunning_ = true;
  }
  platform::DispatchQueue::global(platform::QoS::userInteractive)->async([self = shared_from_this()] {
    self->runFethProcessing();
  });
  return true;
}

void NetworkInterfaceFeth::runFethProcessing() {
  {
    std::lock_guard lock(mutex_);
    loopThread_ = std::this_thread::get_id();
  }
  std::int32_t writeFd = fethWriteFd_, readFd = fethReadFd_;
  std::int32_t pair[2] = {fethSocketPair_[0], fethSocketPair_[1]};
  NetworkInterface_PrivateAPI::processFethSockets(&writeFd, &readFd, pair, stopFd_);
  {
    std::lock_guard lock(mutex_);
    loopRunning_ = false;
    loopThread_ = {};
  }
  loopEnded_.notify_all();
  closeFakeEthernet();
}

void NetworkInterfaceFeth::closeFakeEthernet() {
  if (closing_.exchange(true)) return;
  if (int stop = stopFd_.load(); stop >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(stop, &one, sizeof one);
  }
  {
    // The loop reads its descriptors by number: they are closed only once it has ended.
    std::unique_lock lock(mutex_);
    if (loopThread_ != std::this_thread::get_id()) loopEnded_.wait(lock, [&] { return !loopRunning_; });
  }
  closeExchanged(fethWriteFd_);
  closeExchanged(fethReadFd_);
  // End 1 is the loop's own; end 0 belongs to the owner.
  closeExchanged(fethSocketPair_[1]);
  fethSocketPair_[0] = -1;
  if (int stop = stopFd_.exchange(-1); stop >= 0) ::close(stop);
  removeFethDynamicStoreKeys();
  std::optional<std::string> a, b;
  {
    std::lock_guard lock(mutex_);
    a.swap(fethAdapterName_);
    b.swap(fethPairedAdapterName_);
  }
  // Removing one end of a veth pair removes both.
  if (links_) {
    if (a) links_->deleteLink(*a);
    if (b) links_->deleteLink(*b);
    links_.reset();
  }
}

void NetworkInterfaceFeth::addFethDynamicStoreKeys() {
  auto store = platform::DynamicStore::create("Tamberlyn");
  if (!store) return;
  platform::PropertyList::Dictionary keys;
  for (const auto& name : {fethAdapterName(), fethPairedAdapterName()})
    if (name) keys["State:/Network/Interface/" + *name + "/VPN"] = platform::PropertyList::Dictionary{{"Owner", "Tamberlyn"}};
  store->setMultiple(keys, {}, {});
}

void NetworkInterfaceFeth::removeFethDynamicStoreKeys() {
  auto store = platform::DynamicStore::create("Tamberlyn");
  if (!store) return;
  std::vector<std::string> keys;
  for (const auto& name : {fethAdapterName(), fethPairedAdapterName()})
    if (name) keys.push_back("State:/Network/Interface/" + *name + "/VPN");
  if (!keys.empty()) store->setMultiple({}, keys, {});
}

}  // namespace corvantis
