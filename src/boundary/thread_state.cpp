// The process-wide list of thread records, and whether a thread may still
// release references while the interpreter finalizes before 3.12. Why:
// docs/design.md, "The thread's record" and "Interpreter exit".

#include "boundary/thread_state.hpp"

#include <mutex>

namespace lorvex {
namespace {
// The list of every live thread's record. Changed when a thread makes its
// record and when it ends; both are rare, so one mutex serves.
std::mutex list_mutex;
ThreadState* list_head = nullptr;
// This thread's record once made, for lookups that must not make one.
thread_local ThreadState* made_here = nullptr;
}  // namespace

ThreadState& make_thread_state() noexcept {
    static thread_local ThreadState state;
    return state;
}

ThreadState& ThreadState::current() noexcept { return make_thread_state(); }

ThreadState* ThreadState::current_if_made() noexcept { return made_here; }

ThreadState::ThreadState() noexcept {
    const std::lock_guard<std::mutex> lock(list_mutex);
    next_ = list_head;
    if (list_head != nullptr) list_head->previous_ = this;
    list_head = this;
    made_here = this;
}

ThreadState::~ThreadState() {
    made_here = nullptr;
    {
        const std::lock_guard<std::mutex> lock(list_mutex);
        if (previous_ != nullptr)
            previous_->next_ = next_;
        else if (list_head == this)
            list_head = next_;
        if (next_ != nullptr) next_->previous_ = previous_;
    }
    // Off the list, nobody pins it any more; those who did let go soon.
    for (std::uint32_t pinned = pins_.load(); pinned != 0; pinned = pins_.load()) pins_.wait(pinned);
}

ThreadState* ThreadState::first_listed() noexcept { return list_head; }

void ThreadState::drop_others_from_list(ThreadState* kept) noexcept {
    kept->next_ = kept->previous_ = nullptr;
    list_head = kept;
}

void ThreadState::lock_list() noexcept { list_mutex.lock(); }
void ThreadState::unlock_list() noexcept { list_mutex.unlock(); }

#if PY_VERSION_HEX < 0x030C0000
bool holds_lock_while_finalizing() noexcept {
    const void* const saved = ThreadState::current().attached_as;
    return saved != nullptr && saved == attached_thread();
}
#endif

}  // namespace lorvex
