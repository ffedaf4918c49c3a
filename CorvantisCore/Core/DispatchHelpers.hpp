// Running work on the main queue from anywhere.
#pragma once

#include <functional>

namespace corvantis {

// Runs `block` on the main queue and returns when it has run: at once when the caller is
// already on the main queue; otherwise a background caller waits for the main thread. On the
// main thread inside another queue's work it warns on standard output and runs `block` at once.
// A background caller must hold nothing the main queue waits for.
void syncOnMain(const std::function<void()>& block);

}  // namespace corvantis
