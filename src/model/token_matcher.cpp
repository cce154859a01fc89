#include "model/token_matcher.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <string>
#include <string_view>

#include <utf8.h>

#include "model/encoder_tables.hpp"

namespace varnok {

namespace {

// Whether text is the UTF-8 of one symbol value, as the text of a
// one-character token is.
bool one_symbol(std::string_view text) {
    if (text.empty() || text.size() > 3) return false;
    try {
        auto it = text.begin();
        return utf8::next(it, text.end()) <= 0xFFFF && it == text.end();
    } catch (const utf8::exception&) {
        return false;
    }
}

// A model whose trie would need more edges than this keeps the rescan, which
// holds the tables within their memory bound.
constexpr std::size_t max_edges = std::size_t{1} << 20;

}  // namespace

std::unique_ptr<token_matcher> token_matcher::of(const BPE& model, const pair_table& pairs) {
    const std::vector<std::string>& vocab = model.vocab();
    const std::size_t tokens = vocab.size();
    const std::size_t merges = model.merge_rank().size();
    if (tokens >= no_symbol || merges > tokens) return nullptr;
    const std::size_t alphabet = tokens - merges;

    // 1. token_to_id is the inverse of vocab: as many entries, each the id of
    //    its own text, so that no two tokens share a text.
    if (model.token_to_id().size() != tokens) return nullptr;
    for (const auto& [text, id] : model.token_to_id())
        if (id >= tokens || vocab[id] != text) return nullptr;
    // 2. The alphabet: one character each.
    for (std::size_t id = 0; id < alphabet; ++id)
        if (!one_symbol(vocab[id])) return nullptr;
    // 3. One merge per rank, from 0 up, making the token alphabet + rank out
    //    of two older tokens, with their texts joined.
    std::vector<std::uint32_t> parts(merges, 0);
    std::vector<bool> seen(merges);
    for (const auto& [key, rank] : model.merge_rank()) {
        const std::size_t id = alphabet + rank;
        if (rank >= merges || seen[rank] || left_of(key) >= id || right_of(key) >= id) return nullptr;
        const std::string& l = vocab[left_of(key)];
        const std::string& r = vocab[right_of(key)];
        const std::string_view text = vocab[id];
        if (text.size() != l.size() + r.size() || !text.starts_with(l) || !text.ends_with(r)) return nullptr;
        seen[rank] = true;
        parts[rank] = key;
    }

    // 1 to 3 hold, and ids fit below first_node.
    std::unique_ptr<token_matcher> matcher(new token_matcher(alphabet, std::move(parts)));
    token_matcher& m = *matcher;

    // 4. The trie: each merged token's node is its left part's node followed by
    //    the characters of its right part, taken in id order, so the left
    //    part's node is there already. Sized for at most one edge per
    //    character of each right part.
    std::vector<std::uint32_t> length(tokens, 1);
    std::size_t edges = 0;
    for (std::size_t id = alphabet; id < tokens; ++id) {
        const auto t = static_cast<symbol_id>(id);
        length[id] = length[m.left(t)] + length[m.right(t)];
        edges += length[m.right(t)];
        if (edges > max_edges) return nullptr;
    }
    length = {};
    const std::size_t slots = std::bit_ceil(std::max<std::size_t>(2, edges + edges / 3 + 1));
    m.trie_.assign(slots, free_slot);
    m.trie_probe_ = linear_probe(slots);
    std::vector<std::uint32_t> node_of(tokens);
    std::vector<std::uint64_t> hash_of(tokens);
    for (std::size_t id = 0; id < alphabet; ++id) {
        node_of[id] = static_cast<std::uint32_t>(id);
        hash_of[id] = extend(0, static_cast<symbol_id>(id));
    }
    for (std::size_t id = alphabet; id < tokens; ++id) {
        const auto t = static_cast<symbol_id>(id);
        std::uint32_t node = node_of[m.left(t)];
        std::uint64_t hash = hash_of[m.left(t)];
        m.stack_.assign(1, m.right(t));
        while (!m.stack_.empty()) {
            const symbol_id x = m.stack_.back();
            m.stack_.pop_back();
            if (x < alphabet) {
                hash = extend(hash, x);
                node = m.add_child(node, x, hash);
            } else {
                m.stack_.push_back(m.right(x));
                m.stack_.push_back(m.left(x));
            }
        }
        m.trie_[node - first_node] = (m.trie_[node - first_node] & key_mask) | std::uint64_t{t} << key_bits;
        node_of[id] = node;
        hash_of[id] = hash;
    }

    // 5. Per token, whether a right id lies on its left edge.
    m.flags_.assign(tokens, 0);
    std::fill_n(m.flags_.begin(), alphabet, whole_known | is_whole);
    for (std::size_t id = alphabet; id < tokens; ++id) {
        const auto t = static_cast<symbol_id>(id);
        if (pairs.is_right_id(t) || (m.flags_[m.left(t)] & right_on_left_edge)) m.flags_[id] = right_on_left_edge;
    }
    return matcher;
}

token_matcher::token_matcher(std::size_t alphabet, std::vector<std::uint32_t> parts)
    : alphabet_(alphabet),
      parts_(std::move(parts)),
      trie_probe_(2),
      memo_(memo_first_slots),
      memo_probe_(memo_first_slots) {}

std::uint32_t token_matcher::add_child(std::uint32_t parent, symbol_id c, std::uint64_t hash) {
    const std::uint64_t key = edge_key(parent, c);
    const std::size_t at = trie_probe_.seek(hash, [&](std::size_t i) {
        return (trie_[i] & key_mask) == key || trie_[i] == free_slot;
    });
    if (trie_[at] == free_slot) trie_[at] = key | std::uint64_t{no_symbol} << key_bits;
    return first_node + static_cast<std::uint32_t>(at);
}

bool token_matcher::whole(const pair_table& pairs, symbol_id id) {
    // A merged token merges back to itself when its parts do and no merge
    // crosses between them before it is made; its parts are decided first.
    stack_.assign(1, id);
    while (!stack_.empty()) {
        const symbol_id t = stack_.back();
        if (flags_[t] & whole_known) {
            stack_.pop_back();
            continue;
        }
        const symbol_id l = left(t), r = right(t);
        const bool parts_known = (flags_[l] & whole_known) && (flags_[r] & whole_known);
        if (!parts_known) {
            if (!(flags_[l] & whole_known)) stack_.push_back(l);
            if (!(flags_[r] & whole_known)) stack_.push_back(r);
            continue;
        }
        const bool is = (flags_[l] & is_whole) && (flags_[r] & is_whole) && edges_hold(pairs, l, r);
        flags_[t] = static_cast<std::uint8_t>(flags_[t] | whole_known | (is ? is_whole : 0));
        stack_.pop_back();
    }
    return flags_[id] & is_whole;
}

bool token_matcher::edges_hold(const pair_table& pairs, symbol_id a, symbol_id b) const noexcept {
    // The two edges are undone latest merge first, each step giving the pair
    // that stood across the boundary until that merge. It must not have a
    // merge that the literal order applies before that one. The same rank
    // means the same pair: left of the boundary it is the undone merge's own
    // pair, which as the leftmost of the two goes first; right of it, it is
    // the crossing pair that goes first. Of two copies of one token, the
    // left one is made first, so the right one is undone first.
    for (;;) {
        if (a > b) {
            if (a < alphabet_) return true;
            const auto limit = static_cast<std::uint32_t>(a - alphabet_);
            a = right(a);
            if (pairs.rank(a, b) < limit) return false;
        } else {
            if (b < alphabet_) return true;
            const auto limit = static_cast<std::uint32_t>(b - alphabet_);
            b = left(b);
            if (pairs.rank(a, b) <= limit) return false;
        }
    }
}

bool token_matcher::compatible(const pair_table& pairs, symbol_id a, symbol_id b) {
    const pair_key key = make_pair_key(a, b);
    const std::size_t at =
        memo_probe_.seek(multiplicative_hash(key), [&](std::size_t i) { return memo_[i].key == key || memo_[i].key == free_pair; });
    if (memo_[at].key == key) return memo_[at].ok != 0;
    const bool ok = pairs.rank(a, b) == no_rank && edges_hold(pairs, a, b);
    if (memo_probe_.holds(memo_used_ + 1)) {
        memo_[at] = {key, ok};
    } else {
        // Past half full, the memo doubles, or at its cap starts anew.
        const auto used = [](const memo_slot& s) { return s.key != free_pair; };
        if (memo_.size() < memo_max_slots)
            rehash(memo_, memo_probe_, 2 * memo_.size(), [](const memo_slot& s) { return multiplicative_hash(s.key); }, used);
        else
            std::fill(memo_.begin(), memo_.end(), memo_slot{});
        memo_used_ = std::count_if(memo_.begin(), memo_.end(), used);
        memo_[memo_probe_.seek(multiplicative_hash(key), [&](std::size_t i) { return memo_[i].key == free_pair; })] = {key, ok};
    }
    ++memo_used_;
    return ok;
}

void token_matcher::match(std::span<const symbol_id> run, std::size_t pos, std::size_t max_end) {
    // The slots of the prefixes' nodes are asked for first, all at once.
    constexpr std::size_t ahead = 16;
    std::uint64_t hashes[ahead];
    std::uint64_t hash = extend(0, run[pos]);
    const std::size_t last = std::min(max_end, pos + ahead);
    for (std::size_t k = pos + 1; k < last; ++k) {
        hash = extend(hash, run[k]);
        hashes[k - pos] = hash;
        __builtin_prefetch(&trie_[trie_probe_.home(hash)]);
    }
    matches_.assign(1, {run[pos], static_cast<std::uint32_t>(pos + 1)});
    std::uint32_t node = run[pos];
    hash = hashes[last - pos - 1];
    for (std::size_t k = pos + 1; k < max_end; ++k) {
        if (k < last)
            hash = hashes[k - pos];
        else
            hash = extend(hash, run[k]);
        const step_to next = child(node, run[k], hash);
        if (next.node == 0) break;
        node = next.node;
        if (next.token != no_symbol) matches_.push_back({next.token, static_cast<std::uint32_t>(k + 1)});
    }
}

bool token_matcher::merge(const pair_table& pairs, std::span<const symbol_id> run, bool stop_on_right_id,
                          std::vector<symbol_id>& out) {
    const std::size_t n = run.size();
    if (n == 0) return true;
    // 1. The longest token that merges back to itself at each position in
    //    turn (one always does: the one-character token).
    chosen_.clear();
    for (std::size_t pos = 0; pos < n; pos = chosen_.back().end) {
        match(run, pos, n);
        std::size_t i = matches_.size() - 1;
        while (!whole(pairs, matches_[i].token)) --i;
        chosen_.push_back(matches_[i]);
    }
    // 2. It is the result if every two neighbours are compatible; their memo
    //    slots are asked for first, all at once. Otherwise the search.
    for (std::size_t i = 1; i < chosen_.size(); ++i) prefetch_memo(chosen_[i - 1].token, chosen_[i].token);
    for (std::size_t i = 1; i < chosen_.size(); ++i)
        if (!compatible(pairs, chosen_[i - 1].token, chosen_[i].token)) {
            chosen_.resize(i);
            search(pairs, run);
            break;
        }
    if (stop_on_right_id && (flags_[chosen_.front().token] & right_on_left_edge)) return false;
    for (const step& s : chosen_) out.push_back(s.token);
    return true;
}

void token_matcher::search(const pair_table& pairs, std::span<const symbol_id> run) {
    const std::size_t n = run.size();
    dead_.assign(n + 1, 0);
    std::size_t pos = chosen_.back().end;
    std::size_t max_end = n;
    while (pos < n) {
        // The longest token that leads on: it merges back to itself, its end
        // has not led nowhere, and it is compatible with the one before.
        match(run, pos, max_end);
        bool found = false;
        for (std::size_t i = matches_.size(); i-- > 0;) {
            const step m = matches_[i];
            if (dead_[m.end] || !whole(pairs, m.token)) continue;
            if (!chosen_.empty() && !compatible(pairs, chosen_.back().token, m.token)) continue;
            chosen_.push_back(m);
            pos = m.end;
            max_end = n;
            found = true;
            break;
        }
        if (found) continue;
        // None: pos leads nowhere; the token before it is tried shorter.
        dead_[pos] = 1;
        if (chosen_.empty()) throw std::logic_error("token_matcher: no sequence of tokens spells the run");
        max_end = chosen_.back().end - 1;
        chosen_.pop_back();
        pos = chosen_.empty() ? 0 : chosen_.back().end;
    }
}

}  // namespace varnok
