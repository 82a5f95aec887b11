/*
 * Counts reserved bytes in m_held against a limit measured from the system, all under one mutex. A
 * reservation either adds to m_held itself or, when the calling thread has an open admission,
 * draws on that admission's account, whose grant is in m_held from the start. Releasing undoes
 * whichever of the two applies at that moment. Closing an admission leaves its drawn bytes in
 * m_held as plain reservations, so m_held is the sum of the open grants and of what is reserved
 * outside them.
 */
#include "memory/memory_budget.h"

#include "base/error.h"
#include "memory/memory_limits.h"

#include <algorithm>

namespace nijiori {

thread_local MemoryBudget::Account* MemoryBudget::s_current = nullptr;

void MemoryBudget::Reservation::release() noexcept
{
    if (!m_budget)
        return;
    {
        std::lock_guard lock(m_budget->m_mutex);
        // close() clears `open` under this same mutex, so the bytes go back to exactly one side.
        // Of an admission of 100 with 30 drawn, a release while open brings drawn to 0 and m_held
        // keeps the 100; after closing, m_held has 30 and the release takes them off.
        if (m_account && m_account->open)
            m_account->drawn -= m_bytes;
        else
            m_budget->m_held -= m_bytes;
    }
    m_budget = nullptr;
    m_bytes = 0;
    m_account.reset();
}

MemoryBudget::Admission& MemoryBudget::Admission::operator=(Admission&& other) noexcept
{
    if (this != &other) {
        close();
        m_account = std::move(other.m_account);
    }
    return *this;
}

void MemoryBudget::Admission::close() noexcept
{
    if (!m_account)
        return;
    MemoryBudget& budget = *m_account->budget;
    {
        std::lock_guard lock(budget.m_mutex);
        // The reservations still drawn from it are held from now on as any other: only what
        // nothing took goes back.
        budget.m_held -= m_account->granted - m_account->drawn;
        m_account->granted = m_account->drawn;
        m_account->open = false;
    }
    m_account.reset();
}

uint64_t MemoryBudget::Admission::unused() const
{
    if (!m_account)
        return 0;
    std::lock_guard lock(m_account->budget->m_mutex);
    return m_account->granted - m_account->drawn;
}

uint64_t MemoryBudget::Admission::wanted() const
{
    if (!m_account)
        return 0;
    std::lock_guard lock(m_account->budget->m_mutex);
    return m_account->wanted;
}

bool MemoryBudget::Admission::saw_refusal() const
{
    if (!m_account)
        return false;
    std::lock_guard lock(m_account->budget->m_mutex);
    return m_account->refused;
}

// The pointer is raw and per thread: the scope must end on the thread that began it, before the
// admission gives up its account. An empty admission makes it null, and reservations go straight
// to the budget.
MemoryBudget::Admission::Scope::Scope(Admission& admission)
    : m_previous(std::exchange(s_current, admission.m_account.get()))
{ }

MemoryBudget::Admission::Scope::~Scope()
{
    s_current = m_previous;
}

MemoryBudget::MemoryBudget(std::function<uint64_t()> available)
    : m_available(std::move(available))
{ }

void MemoryBudget::refresh_locked()
{
    // Runs with the mutex held, so the source must not call back into this budget.
    uint64_t const available = m_available();
    // With 300 free and 200 held the limit is 500; a sum past UINT64_MAX stays there instead of
    // wrapping.
    m_limit = available > UINT64_MAX - m_held ? UINT64_MAX : available + m_held;
    m_measured = true;
}

uint64_t MemoryBudget::left_locked()
{
    if (!m_measured || m_held == 0)
        refresh_locked();
    return m_limit > m_held ? m_limit - m_held : 0;
}

void MemoryBudget::refresh()
{
    std::lock_guard lock(m_mutex);
    refresh_locked();
}

void MemoryBudget::set_source(std::function<uint64_t()> available)
{
    std::lock_guard lock(m_mutex);
    m_available = std::move(available);
    refresh_locked();
}

MemoryBudget::Reservation MemoryBudget::reserve(std::string_view what, uint64_t bytes)
{
    if (bytes == 0)
        return {};
    std::lock_guard lock(m_mutex);
    uint64_t const left = left_locked();
    Account* const account = s_current && s_current->budget == this && s_current->open ? s_current : nullptr;
    if (!account) {
        if (bytes > left)
            throw MemoryRefused(std::string(what) + ": needs " + mebibytes(bytes)
                + " of memory, more than is available (" + mebibytes(left) + ")");
        m_held += bytes;
        return Reservation(this, bytes, nullptr);
    }
    // Drawn from the admission; what it lacks, from the budget, into the admission.
    uint64_t const unused = account->granted - account->drawn;
    // Recorded ahead of the check, so that a refused request counts too. With 100 granted and 80
    // drawn, a request for 50 makes wanted 130 and lacks 30; if the budget has them, granted and
    // drawn both end at 130.
    account->wanted = std::max(account->wanted, account->drawn + bytes);
    if (bytes > unused) {
        uint64_t const lacking = bytes - unused;
        if (lacking > left) {
            account->refused = true;
            throw MemoryRefused(std::string(what) + ": needs " + mebibytes(bytes)
                + " of memory, more than is available (" + mebibytes(unused + left) + ")");
        }
        m_held += lacking;
        account->granted += lacking;
    }
    account->drawn += bytes;
    // Shared with the admission, so as to find it open or closed when released.
    return Reservation(this, bytes, account->shared_from_this());
}

uint64_t MemoryBudget::available()
{
    std::lock_guard lock(m_mutex);
    return left_locked();
}

MemoryBudget::Admission MemoryBudget::admit_locked(uint64_t bytes)
{
    // Allocated before m_held changes, so that a throw here leaves the count as it was.
    auto account = std::make_shared<Account>();
    account->budget = this;
    account->granted = bytes;
    m_held += bytes;
    return Admission(std::move(account));
}

std::optional<MemoryBudget::Admission> MemoryBudget::try_admit(uint64_t bytes)
{
    std::lock_guard lock(m_mutex);
    if (bytes > left_locked())
        return std::nullopt;
    return admit_locked(bytes);
}

MemoryBudget::Admission MemoryBudget::admit_at_most(uint64_t bytes)
{
    std::lock_guard lock(m_mutex);
    return admit_locked(std::min(bytes, left_locked()));
}

uint64_t MemoryBudget::held() const
{
    std::lock_guard lock(m_mutex);
    return m_held;
}

MemoryBudget& memory_budget()
{
    static MemoryBudget budget([] { return read_memory_limits().smallest(physical_memory()); });
    return budget;
}

MemoryReservation reserve_memory(std::string_view what, uint64_t bytes)
{
    return memory_budget().reserve(what, bytes);
}

std::string mebibytes(uint64_t bytes)
{
    // Rounding up after the division cannot overflow near UINT64_MAX; 1048577 bytes give 2.
    uint64_t const mib = bytes / (uint64_t(1) << 20) + (bytes % (uint64_t(1) << 20) != 0);
    return std::to_string(mib) + " MiB";
}

}
