// Threads that run the parts of a training stage. A round of parts is
// announced by raising a counter that the helpers wait on, and its end by a
// second counter that each helper raises when done; both are waited on by
// spinning briefly, as a round often ends within microseconds, then by
// sleeping on the counter.
#include "batch/part_threads.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace varnok {
namespace {

// Spins before a wait sleeps: a microsecond or two. Longer spins cost more
// than they save where the machine is busy and a helper shares its core
// with the spinning thread, which then holds it up for the whole spin.
constexpr int spins = 100;

void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Waits until value differs from old, and gives the new value.
template <class T>
T wait_for_change(const std::atomic<T>& value, T old) {
    for (int spin = 0;; ++spin) {
        const T now = value.load(std::memory_order_acquire);
        if (now != old) return now;
        if (spin < spins)
            pause();
        else
            value.wait(old, std::memory_order_acquire);
    }
}

}  // namespace

part_threads::part_threads(unsigned threads) : errors_(std::max(threads, 1u)) {
    for (unsigned helper = 1; helper < threads; ++helper) {
        try {
            helpers_.emplace_back([this, helper] { serve(helper); });
        } catch (const std::system_error&) {
            break;  // the threads started share the parts
        }
    }
}

part_threads::~part_threads() {
    stopping_.store(true, std::memory_order_relaxed);
    round_.fetch_add(1, std::memory_order_release);
    round_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
}

void part_threads::serve(unsigned helper) {
    std::uint32_t seen = 0;
    for (;;) {
        seen = wait_for_change(round_, seen);
        if (stopping_.load(std::memory_order_relaxed)) return;
        if (helper < parts_) {
            try {
                (*part_)(helper);
            } catch (...) {
                errors_[helper] = std::current_exception();
            }
        }
        finished_.fetch_add(1, std::memory_order_release);
        finished_.notify_one();
    }
}

void part_threads::run(unsigned parts, const std::function<void(unsigned)>& part) {
    if (parts > threads()) throw std::invalid_argument("more parts than threads");
    if (parts <= 1) {
        if (parts == 1) part(0);
        return;
    }
    part_ = &part;
    parts_ = parts;
    finished_.store(0, std::memory_order_relaxed);
    round_.fetch_add(1, std::memory_order_release);
    round_.notify_all();
    try {
        part(0);
    } catch (...) {
        errors_[0] = std::current_exception();
    }
    // Every helper ends the round, with a part or without.
    for (unsigned finished = 0; finished < helpers_.size();)
        finished = wait_for_change(finished_, finished);
    std::exception_ptr first;
    for (std::exception_ptr& error : errors_) {
        if (error && !first) first = error;
        error = nullptr;
    }
    if (first) std::rethrow_exception(first);
}

work_split part_threads::split(std::function<bool()> should_stop) {
    work_split split;
    split.parts = threads();
    split.run_parts = [this](unsigned parts, const std::function<void(unsigned)>& part) { run(parts, part); };
    split.should_stop = std::move(should_stop);
    return split;
}

}  // namespace varnok
