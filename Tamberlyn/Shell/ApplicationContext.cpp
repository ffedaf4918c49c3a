#include "Tamberlyn/Shell/ApplicationContext.hpp"

#include <mutex>

namespace tamberlyn {

namespace {

// The installed context. A plain lock rather than std::atomic<std::shared_ptr>, whose
// lock-bit implementation in libstdc++ thread checkers cannot follow.
class CurrentContext {
public:
    std::shared_ptr<ApplicationContext> load() const
    {
        std::lock_guard lock(mutex_);
        return context_;
    }
    // The old one goes back to the caller, to be released outside the lock: a context's end
    // (its helper channel's) may reach current().
    std::shared_ptr<ApplicationContext> exchange(std::shared_ptr<ApplicationContext> context)
    {
        std::lock_guard lock(mutex_);
        std::swap(context_, context);
        return context;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<ApplicationContext> context_;
};

CurrentContext& currentContext()
{
    static CurrentContext context;
    return context;
}

} // namespace

ApplicationContext::ApplicationContext(Services services) : services_(std::move(services)) {}

std::shared_ptr<ApplicationContext> ApplicationContext::current()
{
    return currentContext().load();
}

std::shared_ptr<ApplicationContext> ApplicationContext::exchangeCurrent(std::shared_ptr<ApplicationContext> context)
{
    return currentContext().exchange(std::move(context));
}

platform::Date ApplicationContext::currentDate()
{
    auto context = current();
    if (context && context->services_.now) return context->services_.now();
    return std::chrono::time_point_cast<platform::Date::duration>(std::chrono::system_clock::now());
}

Services ApplicationContext::currentServices()
{
    auto context = current();
    return context ? context->services() : Services::standard();
}

ScopedApplicationContext::ScopedApplicationContext(std::shared_ptr<ApplicationContext> context)
    : context_(std::move(context)), previous_(ApplicationContext::exchangeCurrent(context_))
{
}

ScopedApplicationContext::~ScopedApplicationContext()
{
    ApplicationContext::exchangeCurrent(std::move(previous_));
}

} // namespace tamberlyn
