// The replaceable function behind each of the layer's test seams (the clock, the error box, the
// folder dialog, the shell).
#pragma once

#include <functional>
#include <mutex>
#include <utility>

// Holds the function a test put in place of the system, or none. A call takes a copy under the
// lock and runs the copy outside it, so a hook may replace itself (or call back into the layer)
// while it runs.
template <class Signature> class TTestHook {
public:
    void Set(std::function<Signature> hook) {
        std::lock_guard lock(m_mutex);
        m_hook = std::move(hook);
    }
    std::function<Signature> Get() const {
        std::lock_guard lock(m_mutex);
        return m_hook;
    }

private:
    mutable std::mutex m_mutex;
    std::function<Signature> m_hook;
};
