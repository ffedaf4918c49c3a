/*
 * Holds a single process-wide PreferencesApplication behind a mutex: setting it swaps the whole
 * struct, and reading it hands out a copy, so callers run its functions without holding the lock.
 */
#include "Tamberlyn/PreferencesWindow/PreferencesApplication.hpp"

#include <mutex>
#include <utility>

namespace tamberlyn {

namespace {

std::mutex& applicationMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Call only with applicationMutex held, since the reference is to the shared object.
PreferencesApplication& installedApplication()
{
    static PreferencesApplication application;
    return application;
}

} // namespace

void setPreferencesApplication(PreferencesApplication application)
{
    PreferencesApplication old;
    {
        std::lock_guard guard(applicationMutex());
        old = std::exchange(installedApplication(), std::move(application));
    }
    // `old` goes here, outside the lock.
}

PreferencesApplication preferencesApplication()
{
    std::lock_guard guard(applicationMutex());
    return installedApplication();
}

} // namespace tamberlyn
