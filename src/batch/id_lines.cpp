// Text lines of ids: each chunk's lines written into a string of its own on
// the thread that encoded the chunk, then the strings copied out in order.
#include "batch/id_lines.hpp"

#include <cstring>
#include <stdexcept>

namespace varnok {

void id_lines::take(std::size_t chunk, std::span<const symbol_id> ids, std::span<const std::int64_t> counts) {
    // Sized first, while the ids are fresh in this core's cache, so that the
    // string is allocated once.
    std::size_t size = 0;
    for (const symbol_id id : ids) {
        if (id >= table_.size()) throw std::out_of_range("token id " + std::to_string(id) + " has no text");
        size += table_[id].size() + 1;  // and a space or the line feed
    }
    for (const std::int64_t count : counts) size += count == 0;  // an empty line's line feed
    std::string& lines = chunks_.at(chunk);
    lines.resize(size);
    char* out = lines.data();
    std::size_t at = 0;
    for (const std::int64_t count : counts) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
            if (i != 0) *out++ = ' ';
            const std::string& text = table_[ids[at + i]];
            std::memcpy(out, text.data(), text.size());
            out += text.size();
        }
        at += static_cast<std::size_t>(count);
        *out++ = '\n';
    }
}

std::size_t id_lines::size() const noexcept {
    std::size_t size = 0;
    for (const std::string& lines : chunks_) size += lines.size();
    return size;
}

void id_lines::write(char* out) const {
    for (const std::string& lines : chunks_) {
        std::memcpy(out, lines.data(), lines.size());
        out += lines.size();
    }
}

}  // namespace varnok
