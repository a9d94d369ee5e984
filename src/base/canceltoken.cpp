/*
 * Cancel sets the flag once under the mutex, runs every registered waker and wakes all sleepers.
 * OnCancel checks the flag under the same mutex, so a waker is either registered before the cancel
 * and run by it, or run at once. A Registration removes its waker when reset, move-assigned or
 * destroyed.
 */
#include "base/canceltoken.h"

#include <chrono>

void CancelToken::Cancel()
{
    std::lock_guard lock(m_mutex);
    if (m_cancelled.exchange(true))
        return;
    // Wakers run with the mutex held, so a waker must not call OnCancel or Reset on the same
    // token.
    for (auto &[id, waker] : m_wakers)
        waker();
    m_wake.notify_all();
}

bool CancelToken::Sleep(int ms) const
{
    std::unique_lock lock(m_mutex);
    // A negative wait counts as zero; true means the whole wait passed without a cancel.
    return !m_wake.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms), [this] { return m_cancelled.load(); });
}

CancelToken::Registration CancelToken::OnCancel(std::function<void()> waker) const
{
    std::lock_guard lock(m_mutex);
    if (m_cancelled) {
        waker();
        return {};
    }
    const int id = m_nextId++;
    m_wakers.emplace(id, std::move(waker));
    return Registration(this, id);
}

CancelToken::Registration &CancelToken::Registration::operator=(Registration &&other) noexcept
{
    if (this != &other) {
        Reset();
        m_token = other.m_token;
        m_id = other.m_id;
        other.m_token = nullptr;
        other.m_id = -1;
    }
    return *this;
}

void CancelToken::Registration::Reset()
{
    if (!m_token)
        return;
    std::lock_guard lock(m_token->m_mutex);
    m_token->m_wakers.erase(m_id);
    m_token = nullptr;
    m_id = -1;
}
