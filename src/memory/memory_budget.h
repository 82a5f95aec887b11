#pragma once

#include "base/error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nijiori {

// The budget's refusal: "<what>: needs N MiB of memory, more than is available (M MiB)". Its
// own type, so that the work that met it can tell a refusal for memory, which other work in
// flight may have caused, from a fault of its own.
class MemoryRefused : public Error {
public:
    using Error::Error;
};

// The one account of the large blocks of memory the program holds: the canvas, the mosaic,
// tiles, whole-image decode buffers, the save's buffers. Each is reserved here before it is
// allocated and released when it is freed; a reservation that would take the program past
// its limit is refused with MemoryRefused, which says how much is needed and how much there
// is, so that an action fails with a report instead of the process being killed.
//
// The limit is what the system lets the process have (MemoryLimits::smallest, memory_limits.h)
// plus what the program already holds in reservations (that memory is counted as used by the
// system but is ours to account for). It is measured when the budget is refreshed: at the
// start of each action, and whenever nothing is held, so that blocks reserved but not yet
// touched (invisible to the system's figures) are counted within the action.
//
// Work planned ahead (one photo's decode) is admitted with the memory it will need, as one
// Admission, before it starts; while the admission is the calling thread's current one
// (Admission::Scope), that thread's reservations draw from it, so that the work's own steps
// find the memory that was set aside for them. Whether and when to admit is the caller's: the
// budget never waits.
class MemoryBudget {
    struct Account;

public:
    // `available` answers how many more bytes the system would let the process have now.
    explicit MemoryBudget(std::function<uint64_t()> available);

    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept
            : m_budget(std::exchange(other.m_budget, nullptr))
            , m_bytes(std::exchange(other.m_bytes, 0))
            , m_account(std::move(other.m_account))
        { }
        Reservation& operator=(Reservation&& other) noexcept
        {
            if (this != &other) {
                release();
                m_budget = std::exchange(other.m_budget, nullptr);
                m_bytes = std::exchange(other.m_bytes, 0);
                m_account = std::move(other.m_account);
            }
            return *this;
        }
        ~Reservation() { release(); }
        uint64_t bytes() const { return m_bytes; }
        void release() noexcept;

    private:
        friend class MemoryBudget;
        Reservation(MemoryBudget* budget, uint64_t bytes, std::shared_ptr<Account> account)
            : m_budget(budget)
            , m_bytes(bytes)
            , m_account(std::move(account))
        { }
        MemoryBudget* m_budget = nullptr;
        uint64_t m_bytes = 0;
        // The admission it was drawn from: while that is open, the bytes go back to it.
        std::shared_ptr<Account> m_account;
    };

    // Memory set aside for one piece of work. Reservations drawn from it while it is open go
    // back to it when released; a reservation beyond what is left of it takes the difference
    // from the budget (or is refused, as any reservation). When the admission closes (it is
    // destroyed), what is left of it goes back to the budget, and the reservations drawn from
    // it that are still held (a tile handed on, a block kept for the next photo) stay held as
    // any other.
    class Admission {
    public:
        Admission() = default;
        Admission(Admission&&) noexcept = default;
        Admission& operator=(Admission&& other) noexcept;
        ~Admission() { close(); }

        // Makes this admission the calling thread's current one while the scope lives.
        class Scope {
        public:
            explicit Scope(Admission& admission);
            ~Scope();
            Scope(Scope const&) = delete;
            Scope& operator=(Scope const&) = delete;

        private:
            Account* m_previous;
        };

        // Bytes set aside and not drawn now.
        uint64_t unused() const;
        // Whether a reservation was refused while it was current: the work may have failed
        // for memory that others held.
        bool saw_refusal() const;
        // The most its reservations held at once, or would have with the one refused: what the
        // work was found to want.
        uint64_t wanted() const;
        void close() noexcept;

    private:
        friend class MemoryBudget;
        explicit Admission(std::shared_ptr<Account> account)
            : m_account(std::move(account))
        { }
        std::shared_ptr<Account> m_account;
    };

    // Reserves `bytes` for `what`, or throws
    // MemoryRefused("<what>: needs N MiB of memory, more than is available (M MiB)") where M is
    // what is left of the limit (and of the calling thread's admission). A reservation of 0
    // bytes always succeeds.
    Reservation reserve(std::string_view what, uint64_t bytes);

    // Bytes that a reservation could take now, outside any admission.
    uint64_t available();
    // An admission of `bytes`, when that much is available now; nullopt otherwise.
    std::optional<Admission> try_admit(uint64_t bytes);
    // An admission of `bytes` or of what is available now, whichever is less.
    Admission admit_at_most(uint64_t bytes);

    // Measures the limit again (the start of an action).
    void refresh();

    // Replaces the source of the system's figure (tests), and refreshes.
    void set_source(std::function<uint64_t()> available);

    uint64_t held() const;

private:
    struct Account : std::enable_shared_from_this<Account> {
        MemoryBudget* budget = nullptr;
        uint64_t granted = 0; // held in the budget for the admission: drawn or not
        uint64_t drawn = 0; // by reservations drawn from it and not released
        uint64_t wanted = 0; // the most drawn at once, a refused reservation counted in
        bool open = true;
        bool refused = false;
    };

    // The calling thread's current admission's account (Admission::Scope).
    static thread_local Account* s_current;

    void refresh_locked();
    uint64_t left_locked();
    Admission admit_locked(uint64_t bytes);

    mutable std::mutex m_mutex;
    std::function<uint64_t()> m_available;
    uint64_t m_held = 0;
    uint64_t m_limit = 0;
    bool m_measured = false;
};

using MemoryReservation = MemoryBudget::Reservation;
using MemoryAdmission = MemoryBudget::Admission;

// The program's budget, measuring the running system (read_memory_limits).
MemoryBudget& memory_budget();

// memory_budget().reserve(what, bytes).
MemoryReservation reserve_memory(std::string_view what, uint64_t bytes);

// "<n> MiB", rounded up, for reports.
std::string mebibytes(uint64_t bytes);

}
