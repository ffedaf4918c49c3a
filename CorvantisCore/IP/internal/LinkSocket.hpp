// An rtnetlink socket kept for the life of a device we made. The socket stays in the network
// namespace it was opened in, so the device is removed there even when the teardown runs on
// another thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace corvantis::internal {

class LinkSocket {
 public:
  LinkSocket();
  ~LinkSocket();
  LinkSocket(const LinkSocket&) = delete;
  LinkSocket& operator=(const LinkSocket&) = delete;
  bool ok() const { return fd_ >= 0; }

  // 0 or an errno value.
  int createVethPair(const std::string& name, const std::string& peerName);
  int deleteLink(const std::string& name);
  int setAlias(const std::string& name, const std::string& alias);

  // The errno value (0: success) the acknowledgement of request `sequence` in one received
  // buffer carries, EPROTO when it holds none; nothing when the buffer holds no acknowledgement.
  static std::optional<int> acknowledgement(const void* buffer, std::size_t size, unsigned sequence);

 private:
  int transact(void* request, unsigned length);
  int fd_ = -1;
  unsigned sequence_ = 0;
};

}  // namespace corvantis::internal
