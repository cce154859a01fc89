// Token positions: the document walked character by character beside its
// ids.
#include "batch/token_positions.hpp"

#include <utf8.h>

namespace varnok {

token_positions::token_positions(const BPE& model, const std::vector<std::string>& specials) : specials_(specials) {
    characters_.reserve(model.vocab().size());
    for (const std::string& text : model.vocab())
        characters_.push_back(static_cast<std::uint32_t>(utf8::unchecked::distance(text.begin(), text.end())));
}

std::int64_t token_positions::of(const BPE& model, encoder_tables& tables, std::string_view document,
                                 std::span<const symbol_id> ids, std::int64_t* out) const {
    auto p = document.begin();
    std::int64_t at = 0;  // the code point at p
    // Passes over the characters at p that have no token.
    auto skip_dropped = [&] {
        for (auto q = p; q != document.end(); p = q) {
            const auto value = static_cast<symbol_value>(utf8::next(q, document.end()) & 0xFFFF);
            if (tables.char_id(model, value) != encoder_tables::no_token) return;
            ++at;
        }
    };
    const std::size_t vocab = characters_.size();
    for (const symbol_id id : ids) {
        if (id >= vocab && id - vocab < specials_.size()) {
            // A special's text starts at the next place that holds it: the
            // text was cut there, leftmost first.
            const std::string& text = specials_[id - vocab];
            const std::size_t found = document.find(text, static_cast<std::size_t>(p - document.begin()));
            if (found != std::string_view::npos) {
                const auto to = document.begin() + static_cast<std::ptrdiff_t>(found);
                at += utf8::unchecked::distance(p, to);
                *out++ = at;
                at += utf8::unchecked::distance(text.begin(), text.end());
                p = to + static_cast<std::ptrdiff_t>(text.size());
                continue;
            }
        }
        skip_dropped();
        *out++ = at;
        // A model assigned by hand may give ids past its vocab, or tokens
        // whose texts are not what they merge: positions then stay in the
        // document, with no meaning.
        for (std::uint32_t n = id < characters_.size() ? characters_[id] : 1; n > 0 && p != document.end(); --n) {
            skip_dropped();
            if (p == document.end()) break;
            utf8::next(p, document.end());
            ++at;
        }
    }
    while (p != document.end()) {
        utf8::next(p, document.end());
        ++at;
    }
    return at;
}

}  // namespace varnok
