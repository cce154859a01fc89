// Fixed-length rows of a batch's ids, as a model's training step takes
// them: each row holds an optional id put first, the document's ids cut to
// what room is left, an optional id put last, then padding; beside it a mask
// of 1 for every id that is not padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "model/types.hpp"

namespace varnok {

struct row_shape {
    // Ids in a row; at least the ids put first and last.
    std::size_t length;
    // Whether a document too long loses its first ids rather than its last.
    bool cut_left;
    std::optional<symbol_id> prepend;
    std::optional<symbol_id> append;
    symbol_id pad;
};

// Writes the rows of the documents that offsets cut ids into (as
// decode_batch takes them) to rows and their masks to mask, each
// (offsets.size() - 1) * shape.length items; std::invalid_argument for
// offsets out of order or beyond ids, or a length without room for the ids
// put first and last.
template <class T>
void fill_rows(std::span<const symbol_id> ids, std::span<const std::int64_t> offsets, const row_shape& shape, T* rows,
               T* mask);

// std::invalid_argument unless offsets rise, from 0 on, to at most ids.
void check_offsets(std::span<const std::int64_t> offsets, std::size_t ids);

}  // namespace varnok
