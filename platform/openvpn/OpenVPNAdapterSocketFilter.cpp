// The helper's "socket-filter enable" and "socket-filter disable".
#include "platform/openvpn/OpenVPNAdapter.hpp"

#include "platform/openvpn/internal/OpenVPNAdapterSupport.hpp"

#include <unistd.h>

namespace platform {

using namespace adapter_detail;

void OpenVPNAdapter::enableSocketFilter() {
  std::string refusal;
  if (tap_) refusal = "not built for TAP devices";
  else if (socketFilter_) refusal = "enabled already";
  else if (deviceName_.empty() || finishing_ || childPid_ <= 0 || childStatus_) refusal = "no tunnel is up";
  std::string error;
  if (refusal.empty()) {
    socketFilter_ = SocketFilter::open(deviceName_, error);
    if (!socketFilter_) refusal = error;
  }
  if (!refusal.empty()) {
    // Not an "ERROR:" log line: the application takes those as the end of the connection.
    emitLog('W', "No socket filter: " + refusal);
    sendToHelper("ERROR: socket filter: " + refusal);
    return;
  }
  socketFilterRequested_ = true;
  sendControl({{">OPENSF:" + deviceName_}, kSocketFilterTimeout, [this](std::optional<std::string> response, int fd) {
                 socketFilterRequested_ = false;
                 if (!socketFilter_ || finishing_ || !response || *response != "1" || fd < 0) {
                   if (fd >= 0) close(fd);
                   socketFilter_.reset();
                   emitLog('W', "No socket filter: the helper opened none");
                   sendToHelper("ERROR: socket filter: the helper opened none");
                   return;
                 }
                 socketFilter_->attach(fd);
                 emitLog('I', "Socket filter open on " + deviceName_);
                 sendToHelper("SUCCESS: socket-filter enabled");
               }});
}

void OpenVPNAdapter::disableSocketFilter() {
  if (!socketFilter_) {
    sendToHelper("ERROR: socket filter: not enabled");
    return;
  }
  // The child's packets stop at once; the table goes once the helper has its end back.
  socketFilterRequested_ = true;
  sendControl({{">CLOSESF:" + deviceName_}, kSocketFilterTimeout, [this](std::optional<std::string>, int fd) {
                 if (fd >= 0) close(fd);
                 socketFilterRequested_ = false;
                 socketFilter_.reset();
                 emitLog('I', "Socket filter closed on " + deviceName_);
                 sendToHelper("SUCCESS: socket-filter disabled");
               }});
}

}  // namespace platform
