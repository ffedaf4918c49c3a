// The security-key code's libfido2 table as the tests install it: libfido2 itself, every call
// recorded by name in order, and the software keys' handles given the signal mask the code
// asks for (libfido2 1.12 passes a mask only to its own hidraw handles).
//
//   test::RecordedFIDOCalls calls;            // installed until destroyed
//   ... run the code ...
//   EXPECT_EQ(calls.names({"fido_cred_set_type", "fido_dev_make_cred"}), ...);
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Tamberlyn/WebAuth/FIDO/FIDOCalls.hpp"

namespace tamberlyn::test {

class RecordedFIDOCalls {
public:
    RecordedFIDOCalls();
    // libfido2's table back, and no keys listed.
    ~RecordedFIDOCalls();
    RecordedFIDOCalls(const RecordedFIDOCalls&) = delete;
    RecordedFIDOCalls& operator=(const RecordedFIDOCalls&) = delete;

    // Every call so far; with a filter, only the calls it names.
    std::vector<std::string> names(const std::set<std::string>& only = {}) const;
    std::size_t count(const std::string& name) const;
    void clear();
    // Runs before every call, with its name, on the calling thread.
    void setBeforeCall(std::function<void(const std::string&)> hook);

    void record(const char* name);

private:
    mutable std::mutex lock_;
    std::vector<std::string> names_;
    std::function<void(const std::string&)> before_;
};

} // namespace tamberlyn::test
