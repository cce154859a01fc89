// Threads that run the parts of a training stage: started once for the
// stages after counting and kept until they end, so that handing out the
// parts of one merge costs a wake-up rather than a thread's start.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "trainer/work_split.hpp"

namespace varnok {

class part_threads {
public:
    // Starts threads - 1 helpers (fewer when the system has no more to
    // give); the calling thread is the last one.
    explicit part_threads(unsigned threads);
    ~part_threads();
    part_threads(const part_threads&) = delete;
    part_threads& operator=(const part_threads&) = delete;

    // The threads that run parts, the calling thread included.
    unsigned threads() const noexcept { return static_cast<unsigned>(helpers_.size()) + 1; }

    // Calls work(0) to work(count - 1), count at most threads(): work(0) on
    // the calling thread, each other call on a helper; returns when all have
    // returned, throwing what the lowest-numbered failing call threw.
    void run(unsigned count, const std::function<void(unsigned index)>& work);

    // A split into threads() parts through run, with the given question
    // whether to stop.
    work_split split(std::function<bool()> should_stop);

private:
    void serve(unsigned helper);

    std::vector<std::thread> helpers_;
    // Raised for every round of parts, and to stop (with stopping_ set).
    std::atomic<std::uint32_t> round_{0};
    std::atomic<unsigned> finished_{0};
    std::atomic<bool> stopping_{false};
    // The round's work, written before round_ is raised.
    const std::function<void(unsigned)>* part_ = nullptr;
    unsigned parts_ = 0;
    std::vector<std::exception_ptr> errors_;
};

}  // namespace varnok
