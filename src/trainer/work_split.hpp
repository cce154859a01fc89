// Splitting a training run's work over a caller's threads. The trainer starts
// no thread: a stage that can split its work cuts it into parts and hands
// them to the caller's run_parts, which may run them at once; without one,
// everything runs on the calling thread. The parts write nothing that
// another part reads, and whatever they found is put together afterwards on
// the calling thread in part order, so the result does not depend on the
// split.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace varnok {

struct work_split {
    // How many parts a stage may cut its work into; 1 keeps it whole.
    unsigned parts = 1;
    // Runs part(0) to part(parts - 1), perhaps at once on several threads,
    // and returns once every one has returned; it then throws what a part
    // threw (the first in part order). Called on the calling thread.
    std::function<void(unsigned parts, const std::function<void(unsigned part)>& part)> run_parts;
    // A merge that joins fewer places than this runs on the calling thread:
    // handing it out would cost more than it saves.
    std::size_t min_merge_places = 4096;
    // Asked on the calling thread before the first merge and then between
    // merges every stop_check_every; when it answers true the run stops with
    // varnok::interrupted.
    std::function<bool()> should_stop;
    std::chrono::steady_clock::duration stop_check_every = std::chrono::milliseconds(10);

    bool splits() const noexcept { return parts > 1 && run_parts != nullptr; }

    // A stage over fewer items than this (nodes, symbols) runs whole on the
    // calling thread: handing parts out would cost more than it saves.
    std::size_t min_split_items = std::size_t{1} << 16;

    // How many parts a stage over this many items cuts its work into.
    unsigned parts_for(std::size_t items) const noexcept { return splits() && items >= min_split_items ? parts : 1; }
    // Runs part(0) to part(count - 1) through run_parts, or part(0) here for
    // a count of 1.
    void run(unsigned count, const std::function<void(unsigned part)>& part) const {
        if (count == 1)
            part(0);
        else
            run_parts(count, part);
    }
};

}  // namespace varnok
