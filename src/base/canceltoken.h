#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

// One cancellation shared by an action and whoever may stop it (the window closing, Ctrl+C).
// Cancel() is safe from any thread. Blocking calls register a waker (e.g. one that shuts their socket
// down) so that a cancel ends them at once; a waker registered after the cancel runs at once, so a
// cancel can never fall between a last check and a blocking call.
class CancelToken {
public:
    CancelToken() = default;
    CancelToken(const CancelToken &) = delete;
    CancelToken &operator=(const CancelToken &) = delete;

    void Cancel();
    bool IsCancelled() const { return m_cancelled.load(); }
    // For lower layers that poll a flag.
    const std::atomic_bool &Flag() const { return m_cancelled; }

    // Waits ms milliseconds. false: cancelled, before or during the wait.
    bool Sleep(int ms) const;

    // Keeps a waker registered while it lives.
    class Registration {
    public:
        Registration() = default;
        Registration(const CancelToken *token, int id) : m_token(token), m_id(id) {}
        Registration(Registration &&other) noexcept { *this = std::move(other); }
        Registration &operator=(Registration &&other) noexcept;
        ~Registration() { Reset(); }
        void Reset();

    private:
        const CancelToken *m_token = nullptr;
        int m_id = -1;
    };
    [[nodiscard]] Registration OnCancel(std::function<void()> waker) const;

private:
    std::atomic_bool m_cancelled{false};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_wake;
    mutable std::map<int, std::function<void()>> m_wakers;
    mutable int m_nextId = 0;
};
