#include "model/encoder_tables.hpp"

#include <algorithm>
#include <bit>
#include <optional>
#include <stdexcept>
#include <utility>

#include <utf8.h>

namespace varnok {

namespace {

// The text of token id. An assigned model can hold ids beyond vocab in
// token_to_id; merging one is refused rather than read out of bounds.
const std::string& token_text(const BPE& model, symbol_id id) {
    if (id >= model.vocab().size())
        throw std::out_of_range("token id " + std::to_string(id) + " is not in vocab (size " +
                                std::to_string(model.vocab().size()) + ")");
    return model.vocab()[id];
}

// The symbol value whose one-character text is exactly text, if any: the
// texts that the lookup of a character can ask for are the UTF-8 encodings
// of values outside 0xD800 to 0xDFFF, one to three bytes each, and
// utf8::is_valid refuses overlong forms and encoded surrogates.
std::optional<symbol_value> single_character(const std::string& text) {
    if (text.empty() || text.size() > 3 || !utf8::is_valid(text.begin(), text.end())) return std::nullopt;
    auto it = text.begin();
    const std::uint32_t code_point = utf8::next(it, text.end());
    if (it != text.end() || code_point >= symbol_space) return std::nullopt;
    return static_cast<symbol_value>(code_point);
}

}  // namespace

pair_table::pair_table(const BPE::merge_table& merge_rank)
    : slots_(std::bit_ceil(std::max<std::size_t>(2, 2 * merge_rank.size())), entry{0, no_rank, unresolved}),
      shift_(64 - std::countr_zero(slots_.size())) {
    for (const auto& [key, rank] : merge_rank)
        if (rank != no_rank) slots_[find(key)] = {key, rank, unresolved};
}

symbol_id pair_table::merged(const BPE& model, symbol_id left, symbol_id right) {
    entry& pair = slots_[find(make_pair_key(left, right))];
    if (pair.merged == unresolved) {
        text_ = token_text(model, left);
        text_ += token_text(model, right);
        const auto found = model.token_to_id().find(text_);
        if (found == model.token_to_id().end()) throw std::out_of_range("invalid unordered_map<K, T> key");
        pair.merged = static_cast<symbol_id>(found->second);
    }
    return static_cast<symbol_id>(pair.merged);
}

// The character table is filled from token_to_id rather than by a lookup of
// each of the 65,536 values: a value's lookup finds exactly the entry whose
// text is the value's encoding, and each such text decodes back to its value
// alone (single_character), so both give the same table.
encoder_tables::encoder_tables(const BPE& model)
    : char_ids(std::make_unique_for_overwrite<std::int32_t[]>(symbol_space)),
      pairs(model.merge_rank()),
      right_ids(symbol_space) {
    std::fill_n(char_ids.get(), symbol_space, no_token);
    std::fill_n(char_ids.get() + 0xD800, 0x800, not_encodable);
    for (const auto& [text, id] : model.token_to_id())
        if (const auto value = single_character(text)) char_ids[*value] = static_cast<symbol_id>(id);
    char_ids[0x20] = char_ids[space_marker];

    for (const auto& [key, rank] : model.merge_rank())
        if (rank != no_rank) right_ids[right_of(key)] = true;
    const std::int32_t marker = char_ids[space_marker];
    word_marker = marker != no_token && !right_ids[static_cast<symbol_id>(marker)] ? marker : no_token;
    for (std::size_t c = 0; c < starts_word.size(); ++c) starts_word[c] = char_ids[c] == word_marker;
}

std::size_t encoder_tables::bytes() const noexcept {
    return symbol_space * sizeof(std::int32_t) + pairs.bytes() + symbol_space / 8 + words.bytes();
}

}  // namespace varnok

// BPE::derived: see bpe.hpp.
BPE::derived::derived() noexcept = default;
BPE::derived::derived(const derived&) noexcept {}
BPE::derived::derived(derived&&) noexcept = default;
BPE::derived& BPE::derived::operator=(const derived&) noexcept {
    drop();
    return *this;
}
BPE::derived& BPE::derived::operator=(derived&&) noexcept = default;
BPE::derived::~derived() = default;

void BPE::derived::drop() noexcept { tables_.reset(); }

varnok::encoder_tables& BPE::derived::of(const BPE& model) {
    if (!tables_) tables_ = std::make_unique<varnok::encoder_tables>(model);
    return *tables_;
}
