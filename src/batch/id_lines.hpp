// Text lines of a batch's ids, as `varnok encode` writes them: each
// document's ids as the texts that a table gives them, separated by single
// spaces, ended by a line feed. Sized, then written, on several threads,
// each taking a run of documents of about equal ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "model/types.hpp"

namespace varnok {

class id_lines {
public:
    // The lines of the documents that offsets cut ids into (as
    // decode_batch takes them), with table[id] for each id, on at most
    // threads threads; std::out_of_range for an id beyond the table,
    // std::invalid_argument for offsets out of order or beyond ids.
    id_lines(std::span<const symbol_id> ids, std::span<const std::int64_t> offsets, std::span<const std::string> table,
             unsigned threads);

    // The bytes of all the lines.
    std::size_t size() const noexcept { return starts_.back(); }
    // Writes the lines to out, which holds size() bytes.
    void write(char* out) const;

private:
    // Runs fn(part) for every part, on threads of their own but the first.
    template <class Fn>
    void each_part(Fn fn) const;
    const std::string& text_of(symbol_id id) const;

    std::span<const symbol_id> ids_;
    std::span<const std::int64_t> offsets_;
    std::span<const std::string> table_;
    // The first document of each part, then the end.
    std::vector<std::size_t> parts_;
    // Where each part's bytes start, then the end.
    std::vector<std::size_t> starts_;
};

}  // namespace varnok
