// Text lines of a batch's ids, as `varnok encode` writes them: each
// document's ids as the texts that a table gives them, separated by single
// spaces, ended by a line feed. Made a chunk at a time on the batch
// encoder's threads, as soon as a chunk's ids are done, then joined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "batch/batch_encoder.hpp"
#include "model/types.hpp"

namespace varnok {

class id_lines final : public chunk_sink {
public:
    // Lines with table[id] for each id; std::out_of_range, from the batch,
    // for an id beyond the table.
    explicit id_lines(std::span<const std::string> table) : table_(table) {}

    void chunks(std::size_t count) override { chunks_.assign(count, std::string()); }
    void take(std::size_t chunk, std::span<const symbol_id> ids, std::span<const std::int64_t> counts) override;

    // The bytes of all the lines.
    std::size_t size() const noexcept;
    // Writes the lines to out, which holds size() bytes.
    void write(char* out) const;

private:
    std::span<const std::string> table_;
    std::vector<std::string> chunks_;  // each chunk's lines
};

}  // namespace varnok
