// Arbitrary bytes as a meek server's answer, delivered in reads of up to 4096 bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/transports/meeklite/MeekLiteTransport.hpp"

namespace {

// Plays the fuzz input back from memory as the peer's byte stream. It borrows the pointer, so the
// input must outlive the channel, as it does within one fuzzer call.
class ScriptedChannel final : public obfuscation::MeekLiteTimedChannel {
 public:
  ScriptedChannel(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  obfuscation::Data read(std::int64_t maximumLength, std::optional<double>) override {
    // at_ grows by no more than what is left, so the subtraction can't wrap. With nothing left, n
    // is 0 and the empty Data tells the reader of EOF.
    const auto n = std::min<size_t>(static_cast<size_t>(maximumLength), size_ - at_);
    obfuscation::Data out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
  }
  void write(const obfuscation::Data&, std::optional<double>) override {}
  obfuscation::Data read(std::int64_t maximumLength) override { return read(maximumLength, std::nullopt); }
  void write(const obfuscation::Data& data) override { write(data, std::nullopt); }
  void close() override {}
  std::string localDescription() const override { return ""; }
  std::string remoteDescription() const override { return ""; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptedChannel channel(data, size);
  try {
    const auto response = obfuscation::MeekLiteRelayChannel::readResponse(channel, 65536, std::nullopt);
    // A VpnObfsError is an accepted outcome. A body over the limit passed in traps, and another
    // type of exception would escape and end the run.
    if (response.body.size() > 65536) __builtin_trap();
  } catch (const obfuscation::VpnObfsError&) {
  }
  return 0;
}
