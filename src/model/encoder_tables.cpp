/*
 * Builds the lookup tables encoding works from, and fills their gaps on demand or in one go.
 * Constructing encoder_tables first checks whether merged ids follow from ranks, then lays out the
 * pair table, then prepares the character table and works out which ASCII characters start a word.
 * Answers not known by then are found through token_to_id at first use and stored, unless complete
 * has already gone through them. BPE::derived owns the finished set for one model: of creates it
 * when absent and drop discards it.
 */
#include "model/encoder_tables.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <utf8.h>

#include "model/encoder.hpp"
#include "model/symbol_text.hpp"

namespace varnok {

namespace {

// The text of token id. An assigned model can hold ids beyond vocab in
// token_to_id; merging one is refused rather than read out of bounds.
const std::string& token_text(const BPE& model, symbol_id id) {
    // Ids come from merge keys and token_to_id as well as from vocab, so the bound is checked
    // before indexing.
    if (id >= model.vocab().size())
        throw std::out_of_range("token id " + std::to_string(id) + " is not in vocab (size " +
                                std::to_string(model.vocab().size()) + ")");
    return model.vocab()[id];
}

}  // namespace

// For 32,000 merges, half is 16,000, rounded up to 16,384 buckets or 98,304 slots. Slots start
// with no_rank, the mark of a free slot that ends a search.
pair_table::pair_table(const BPE::merge_table& merge_rank, std::optional<std::size_t> merged_by_rank)
    : buckets_(std::bit_ceil(std::max<std::size_t>(2, merge_rank.size() / 2)),
               bucket{{}, {no_rank, no_rank, no_rank, no_rank, no_rank, no_rank}, {}, 0}),
      probe_(buckets_.size()),
      right_ids_(symbol_space) {
    std::vector<std::uint8_t> used(buckets_.size());
    for (const auto& [key, rank] : merge_rank) {
        // Stored, such a pair would look like a free slot and could end a search early; skipping
        // it also keeps its right half out of right_ids_.
        if (rank == no_rank) continue;
        const std::size_t b =
            probe_.seek(multiplicative_hash(key), [&](std::size_t at) { return used[at] < bucket_slots; });
        bucket& in = buckets_[b];
        const unsigned i = used[b]++;
        in.keys[i] = key;
        in.ranks[i] = rank;
        if (merged_by_rank) {
            in.merged[i] = static_cast<symbol_id>(*merged_by_rank + rank);
            in.resolved = static_cast<std::uint8_t>(in.resolved | 1u << i);
        }
        right_ids_[right_of(key)] = true;
    }
}

std::optional<std::size_t> merged_by_rank(const BPE& model) {
    const std::vector<std::string>& vocab = model.vocab();
    const std::size_t tokens = vocab.size();
    const std::size_t merges = model.merge_rank().size();
    // The first test also keeps tokens - merges below from wrapping around.
    if (merges > tokens || model.token_to_id().size() != tokens) return std::nullopt;
    // token_to_id is the inverse of vocab: as many entries, each the id of
    // its own text (so no two tokens share a text).
    for (const auto& [text, id] : model.token_to_id())
        if (id >= tokens || vocab[id] != text) return std::nullopt;
    // Each merge's token is vocab[alphabet + rank], the text of its two parts.
    const std::size_t alphabet = tokens - merges;
    for (const auto& [key, rank] : model.merge_rank()) {
        // Both halves must be valid indexes before vocab is read with them.
        if (rank >= merges || left_of(key) >= tokens || right_of(key) >= tokens) return std::nullopt;
        const std::string& l = vocab[left_of(key)];
        const std::string& r = vocab[right_of(key)];
        const std::string_view text = vocab[alphabet + rank];
        // Together the three tests mean text equals l + r, without building that string. The size
        // matters: "aba" starts with "ab" and ends with "ba" but is not their merge.
        if (text.size() != l.size() + r.size() || !text.starts_with(l) || !text.ends_with(r)) return std::nullopt;
    }
    // With 1,000 tokens and 744 merges this is 256, so rank 0 made token 256 and rank 743 token
    // 999.
    return alphabet;
}

pair_table::entry pair_table::find_beyond(pair_key key, std::size_t b) const noexcept {
    for (;;) {
        b = probe_.next(b);
        const bucket& in = buckets_[b];
        const unsigned at = match(in, key);
        // Bucket 5, slot 2 gives slot number 5 * 8 + 2 = 42, which resolve splits again with >> 3
        // and & 7.
        if (at != bucket_slots) return {in.ranks[at], b << 3 | at};
        if (in.ranks[bucket_slots - 1] == no_rank) return {no_rank, 0};
    }
}

// Both kinds of failure throw before anything is written, so the slot's resolved bit stays clear.
symbol_id pair_table::resolve(const BPE& model, symbol_id left, symbol_id right, std::size_t slot) {
    std::string text = token_text(model, left);
    text += token_text(model, right);
    const auto found = model.token_to_id().find(text);
    if (found == model.token_to_id().end()) throw std::out_of_range("invalid unordered_map<K, T> key");
    bucket& in = buckets_[slot >> 3];
    in.resolved = static_cast<std::uint8_t>(in.resolved | 1u << (slot & 7));
    return in.merged[slot & 7] = static_cast<symbol_id>(found->second);
}

void pair_table::resolve_all(const BPE& model) {
    for (std::size_t b = 0; b < buckets_.size(); ++b)
        for (unsigned i = 0; i < bucket_slots && buckets_[b].ranks[i] != no_rank; ++i) {
            const pair_key key = buckets_[b].keys[i];
            try {
                // Called for its side effect of storing the id; slots filled by rank return at
                // once.
                merged(model, left_of(key), right_of(key), b << 3 | i);
            } catch (const std::out_of_range&) {
                // Left unresolved: encoding meets the same error here.
            }
        }
}

encoder_tables::encoder_tables(const BPE& model)
    : pairs(model.merge_rank(), merged_by_rank(model)), char_ids_(std::make_unique_for_overwrite<std::int32_t[]>(symbol_space)) {
    std::fill_n(char_ids_.get(), symbol_space, not_looked_up);
    // The 2,048 values 0xD800 to 0xDFFF are answered in advance, so look_up never has to turn one
    // into text.
    std::fill_n(char_ids_.get() + 0xD800, 0x800, not_encodable);
    const std::int32_t marker = char_id(model, space_marker);
    // A marker that is a right id could merge into the token before it, so words could not be
    // merged separately.
    word_marker = marker != no_token && !pairs.is_right_id(static_cast<symbol_id>(marker)) ? marker : no_token;
    // Without the no_token test, characters lacking a token would compare equal to a missing
    // marker.
    for (std::size_t c = 0; c < starts_word.size(); ++c)
        starts_word[c] = word_marker != no_token && char_id(model, static_cast<symbol_value>(c)) == word_marker;
    // Lets skip_plain search for the space byte alone.
    only_space_starts_word = starts_word[' '] && std::count(starts_word.begin(), starts_word.end(), true) == 1;
}

void encoder_tables::complete(const BPE& model) {
    // A value's lookup finds the token whose text is that one character, so
    // going through token_to_id once gives every answer: values not looked
    // up yet have no token but those whose text it holds, and SPACE has the
    // marker's.
    std::replace(char_ids_.get(), char_ids_.get() + symbol_space, not_looked_up, no_token);
    for (const auto& [text, id] : model.token_to_id()) {
        // Validity is checked first so that utf8::next cannot throw here.
        if (text.empty() || !utf8::is_valid(text.begin(), text.end())) continue;
        auto it = text.begin();
        const std::uint32_t value = utf8::next(it, text.end());
        // Text left over means more than one character, as in "ab". A token that is a plain space
        // is passed over because char_id answers SPACE with the marker's id.
        if (it != text.end() || value >= symbol_space || value == 0x20) continue;
        char_ids_[value] = static_cast<symbol_id>(id);
    }
    char_ids_[0x20] = char_ids_[space_marker];
    pairs.resolve_all(model);
}

std::int32_t encoder_tables::look_up(const BPE& model, symbol_value value) {
    const auto found = model.token_to_id().find(symbol_text(value == 0x20 ? space_marker : value));
    // A missing token is stored as no_token too, so an unknown character is searched for once.
    return char_ids_[value] = found == model.token_to_id().end() ? no_token : static_cast<symbol_id>(found->second);
}

}  // namespace varnok

// BPE::derived: see bpe.hpp.
BPE::derived::derived() noexcept = default;
// A copy starts without tables and builds its own when of is first called.
BPE::derived::derived(const derived&) noexcept {}
BPE::derived::derived(derived&&) noexcept = default;
// The tables held so far describe the contents being replaced, so they go, and the source's are
// not taken over.
BPE::derived& BPE::derived::operator=(const derived&) noexcept {
    drop();
    return *this;
}
BPE::derived& BPE::derived::operator=(derived&&) noexcept = default;
BPE::derived::~derived() = default;

void BPE::derived::drop() noexcept { tables_.reset(); }

varnok::model_encoder& BPE::derived::of(const BPE& model) {
    // The model is read only when nothing is held, so a changed model needs drop first; the
    // returned reference lasts until then.
    if (!tables_) tables_ = std::make_unique<varnok::model_encoder>(model);
    return *tables_;
}
