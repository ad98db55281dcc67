// The state a kind keeps for the one session it serves on a task, in the
// task's one slot: made when the kind takes the session, ended when the
// session ends. Each kind declares its state in its own header, derived
// from kind_state; the task knows none of them.
#pragma once
#include <cstddef>
#include <new>
#include <type_traits>

struct kind_state {
    virtual ~kind_state() = default;
};

// Room enough for the largest state of a kind (each kind asserts it fits).
constexpr size_t k_kind_state_room = 2048;

// The slot. Made and cleared by the task's worker under the task's send
// lock (K_SO_TASK::ev_send), so that a sender that holds the lock finds
// either no state, or a whole one of the session that serves. The worker
// reads it any time; other threads only under the send lock.
class kind_slot {
public:
    kind_slot() = default;
    ~kind_slot() { clear(); }
    kind_slot(const kind_slot &) = delete;
    kind_slot &operator=(const kind_slot &) = delete;

    // Ends what the slot holds and makes a fresh T there.
    template <class T> T &make()
    {
        static_assert(std::is_base_of_v<kind_state, T>);
        static_assert(sizeof(T) <= k_kind_state_room, "a kind's state outgrew its slot");
        static_assert(alignof(T) <= alignof(std::max_align_t));
        clear();
        T *made = new (room) T();
        held = made;
        return *made;
    }

    // The state held when it is a T (or derived from one), else null: a
    // sender that looked at the kind before its session ended finds none.
    template <class T> T *get() const { return dynamic_cast<T *>(held); }

    void clear()
    {
        if (held)
            held->~kind_state();
        held = nullptr;
    }

private:
    alignas(std::max_align_t) unsigned char room[k_kind_state_room];
    kind_state *held = nullptr;
};
