// Special tokens: texts that no merge produces, each with an id after the
// model's vocab. A scan finds the ones a call looks for in a document,
// leftmost first and, of those that start at the same byte, longest first;
// the batch encoder then encodes the pieces between them as ordinary text and
// puts each special's id in its place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace varnok {

// What a call does with a special's text: leaves it to the model as ordinary
// text, encodes it as the special's id, or refuses the document that holds it.
enum class special_use : std::uint8_t { text = 0, allowed = 1, disallowed = 2 };

// A document holds the text of a disallowed special token, at byte (from 0).
class disallowed_special : public std::invalid_argument {
public:
    disallowed_special(std::string token, std::size_t at);

    std::string text;
    std::size_t byte;
};

// The special tokens that one call looks for, and what to do with each.
class special_scan {
public:
    struct match {
        std::size_t at;     // the byte where the special's text starts
        std::size_t index;  // the special's index among texts
    };

    // texts: every special token's text (non-empty, distinct), kept by
    // reference; uses: what to do with each, as many as texts. Only those
    // not used as text are looked for.
    special_scan(std::span<const std::string> texts, std::span<const special_use> uses);

    // Whether no special is looked for.
    bool empty() const noexcept { return order_.empty(); }

    special_use use(std::size_t index) const noexcept { return uses_[index]; }

    // Appends to found the specials looked for in text, in order and without
    // overlap: from the start, the leftmost that starts at or after the end
    // of the one before, the longest where two start at the same byte.
    void find_all(std::string_view text, std::vector<match>& found) const;

private:
    // The index of the longest special looked for that starts at text[at], or
    // texts_.size().
    std::size_t longest_at(std::string_view text, std::size_t at) const noexcept;

    std::span<const std::string> texts_;
    std::vector<special_use> uses_;
    // The specials looked for, grouped by first byte, longest first in each
    // group: group b is order_[group_[b]] up to order_[group_[b + 1]].
    std::vector<std::uint32_t> order_;
    std::array<std::uint32_t, 257> group_{};
    // The bytes that the specials looked for start with, when there are at
    // most max_memchr of them (the scan then finds each with memchr, which
    // is much faster than a lookup a byte); empty when there are more.
    static constexpr std::size_t max_memchr = 8;
    std::vector<unsigned char> firsts_;
};

}  // namespace varnok
