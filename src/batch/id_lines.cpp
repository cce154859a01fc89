// Text lines of ids: the documents cut into parts of about equal ids, each
// part sized on a thread, the sizes summed into where each part starts, then
// each part written at its start on a thread.
#include "batch/id_lines.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "batch/padded_rows.hpp"

namespace varnok {

template <class Fn>
void id_lines::each_part(Fn fn) const {
    std::vector<std::exception_ptr> errors(parts_.size() - 1);
    auto run = [&](std::size_t part) {
        try {
            fn(part);
        } catch (...) {
            errors[part] = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (std::size_t part = 1; part < errors.size(); ++part) helpers.emplace_back(run, part);
        run(0);
    }  // joins the helpers
    for (const std::exception_ptr& error : errors)
        if (error) std::rethrow_exception(error);
}

id_lines::id_lines(std::span<const symbol_id> ids, std::span<const std::int64_t> offsets,
                   std::span<const std::string> table, unsigned threads)
    : ids_(ids), offsets_(offsets), table_(table) {
    check_offsets(offsets, ids.size());
    const std::size_t documents = offsets.empty() ? 0 : offsets.size() - 1;
    const std::size_t first_id = documents == 0 ? 0 : static_cast<std::size_t>(offsets.front());
    const std::size_t all_ids = documents == 0 ? 0 : static_cast<std::size_t>(offsets.back()) - first_id;
    // Threads only for work worth one: tens of thousands of ids a part
    // (about a millisecond's work, against some tens of microseconds that a
    // thread takes to start and join).
    const std::size_t parts = std::clamp<std::size_t>(all_ids >> 15, 1, std::max(threads, 1u));
    parts_.push_back(0);
    for (std::size_t part = 1; part < parts; ++part) {
        const auto wanted = static_cast<std::int64_t>(first_id + all_ids * part / parts);
        const auto at = static_cast<std::size_t>(std::lower_bound(offsets.begin(), offsets.end() - 1, wanted) - offsets.begin());
        parts_.push_back(std::max(at, parts_.back()));
    }
    parts_.push_back(documents);

    std::vector<std::size_t> sizes(parts_.size() - 1);
    each_part([&](std::size_t part) {
        std::size_t size = 0;
        for (std::size_t d = parts_[part]; d < parts_[part + 1]; ++d) {
            const auto from = static_cast<std::size_t>(offsets_[d]), to = static_cast<std::size_t>(offsets_[d + 1]);
            size += std::max<std::size_t>(to - from, 1);  // the spaces and the line feed
            for (std::size_t i = from; i < to; ++i) size += text_of(ids_[i]).size();
        }
        sizes[part] = size;
    });
    starts_.push_back(0);
    for (const std::size_t size : sizes) starts_.push_back(starts_.back() + size);
}

void id_lines::write(char* out) const {
    each_part([&](std::size_t part) {
        char* p = out + starts_[part];
        char* const end = out + starts_[part + 1];
        // The ids are read again: where they changed since they were sized,
        // the lines stop at their part's end.
        auto put = [&](const char* bytes, std::size_t count) {
            if (count > static_cast<std::size_t>(end - p)) throw std::runtime_error("the ids changed while written");
            std::memcpy(p, bytes, count);
            p += count;
        };
        for (std::size_t d = parts_[part]; d < parts_[part + 1]; ++d) {
            const auto from = static_cast<std::size_t>(offsets_[d]), to = static_cast<std::size_t>(offsets_[d + 1]);
            for (std::size_t i = from; i < to; ++i) {
                if (i != from) put(" ", 1);
                const std::string& text = text_of(ids_[i]);
                put(text.data(), text.size());
            }
            put("\n", 1);
        }
    });
}

const std::string& id_lines::text_of(symbol_id id) const {
    if (id >= table_.size()) throw std::out_of_range("token id " + std::to_string(id) + " has no text");
    return table_[id];
}

}  // namespace varnok
