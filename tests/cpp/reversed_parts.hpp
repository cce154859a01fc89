// A split whose parts run one after the other, from the last to the first,
// on the calling thread: a stage split with it gives its whole result only
// if no part depends on another.
#pragma once

#include <functional>

#include "trainer/work_split.hpp"

inline varnok::work_split reversed_parts(unsigned parts) {
    varnok::work_split split;
    split.parts = parts;
    split.run_parts = [](unsigned count, const std::function<void(unsigned)>& part) {
        for (unsigned k = count; k > 0; --k) part(k - 1);
    };
    return split;
}
