// The scan for special tokens: the specials looked for grouped by their first
// byte, longest first, so that a document is read once, with memchr for each
// first byte when they are few (else a byte at a time), and compared with a
// special's text only where one could start.
#include "batch/special_tokens.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace varnok {

disallowed_special::disallowed_special(std::string token, std::size_t at)
    : std::invalid_argument("holds the special token " + token + " at byte " + std::to_string(at)),
      text(std::move(token)),
      byte(at) {}

special_scan::special_scan(std::span<const std::string> texts, std::span<const special_use> uses)
    : texts_(texts), uses_(uses.begin(), uses.end()) {
    if (uses.size() != texts.size()) throw std::invalid_argument("one use for each special token expected");
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i].empty()) throw std::invalid_argument("a special token's text is empty");
        if (uses[i] != special_use::text) order_.push_back(static_cast<std::uint32_t>(i));
    }
    auto first_byte = [&](std::uint32_t i) { return static_cast<unsigned char>(texts[i][0]); };
    std::sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
        return std::pair(first_byte(a), texts[b].size()) < std::pair(first_byte(b), texts[a].size());
    });
    for (const std::uint32_t i : order_) ++group_[first_byte(i) + 1u];
    for (std::size_t b = 1; b < group_.size(); ++b) group_[b] += group_[b - 1];
    for (std::size_t b = 0; b < 256; ++b)
        if (group_[b + 1] > group_[b]) firsts_.push_back(static_cast<unsigned char>(b));
    if (firsts_.size() > max_memchr) firsts_.clear();
}

std::size_t special_scan::longest_at(std::string_view text, std::size_t at) const noexcept {
    const auto b = static_cast<unsigned char>(text[at]);
    const std::string_view rest = text.substr(at);
    for (std::uint32_t k = group_[b]; k < group_[b + 1u]; ++k)
        if (rest.starts_with(texts_[order_[k]])) return order_[k];
    return texts_.size();
}

void special_scan::find_all(std::string_view text, std::vector<match>& found) const {
    if (order_.empty() || text.empty()) return;
    const char* const data = text.data();
    // Takes the special at byte at, if one starts there, and gives the byte
    // to go on from.
    auto take = [&](std::size_t at) {
        const std::size_t index = longest_at(text, at);
        if (index == texts_.size()) return at + 1;
        found.push_back({at, index});
        return at + texts_[index].size();
    };
    if (firsts_.empty()) {
        for (std::size_t at = 0; at < text.size();) {
            const auto b = static_cast<unsigned char>(data[at]);
            at = group_[b] == group_[b + 1u] ? at + 1 : take(at);
        }
        return;
    }
    // The next place of each first byte at or after from, kept until the
    // scan passes it.
    auto next_of = [&](unsigned char b, std::size_t from) {
        const void* next = std::memchr(data + from, b, text.size() - from);
        return next == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(next) - data);
    };
    std::array<std::size_t, max_memchr> next{};
    for (std::size_t k = 0; k < firsts_.size(); ++k) next[k] = next_of(firsts_[k], 0);
    for (;;) {
        const std::size_t at = *std::min_element(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(firsts_.size()));
        if (at == text.size()) return;
        const std::size_t from = take(at);
        for (std::size_t k = 0; k < firsts_.size(); ++k)
            if (next[k] < from) next[k] = from < text.size() ? next_of(firsts_[k], from) : text.size();
    }
}

}  // namespace varnok
