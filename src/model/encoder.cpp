// Encoder: UTF-8 text to token ids. The text is decoded whole into symbol
// values, every character is looked up as a one-character token (SPACE as the
// space marker, characters without a token dropped), and then the learnt
// merges are applied: always the adjacent pair with the lowest rank, the
// leftmost one among equal ranks, until no adjacent pair has a rank. The ids
// returned and the error raised are those of rescanning the whole list before
// every merge; only the work differs. Nothing is kept from one call to the
// next, as the model's tables can be replaced between calls.
//
// Lookups. A lookup in token_to_id has no effect beyond its answer, so within
// a call each distinct character is looked up once, and the merged id of a
// pair is kept once found (a failed merge is not kept: it fails again).
//
// Merging a run of ids. Rescanning after each merge would be quadratic.
// Instead the ids form a doubly linked list whose nodes keep the rank of the
// pair they start, and a min-heap holds (rank, position) entries, one pushed
// whenever a pair comes into being. Nodes never change order, so a node's
// index in the initial list orders live pairs exactly as their current index
// does: popping the heap, and skipping entries whose node no longer starts a
// pair of that rank, yields the same merges in the same order as the rescan,
// in O(n log n). Because the order is the same, so is the first failing merge
// and hence the error raised.
//
// Long texts by segment. One heap over a long text spends its time on cache
// misses, while most words of a text recur. So a long id list (at least
// max(4096, merge_rank.size() / 8) ids, which repays one pass over
// merge_rank) is cut into segments: the head before the first occurrence of m,
// the id of the space marker, then one segment from each occurrence of m to
// the next. Each segment is merged on its own by the same run routine, and a
// segment whose ids already came up in the call takes the earlier result. R is
// the set of ids that are the right half of some merge_rank key. The result is
// kept only if no segment raised and no segment after the head ever held an
// id of R on its first node (m at the start, checked once, then each id a merge
// leaves there). Otherwise the whole list is merged as one run, which gives
// the result or raises the error that the rescan meets first; that costs at
// most the wasted segment work on top.
//
// Why a kept result is exact. A pair across a cut is (last id of the left
// segment, first id of the right segment); it has a rank only if that first
// id is in R. Claim: at every step of the rescan over the whole list, each
// segment holds a state that its own run passes through. This holds at the
// start. When it holds, every first id present is one that its segment's run
// held, so no pair across a cut has a rank; the lowest-rank, leftmost pair
// thus lies inside one segment, where it is also that segment's own
// lowest-rank, leftmost pair, i.e. the merge its own run makes next, giving
// the same id (the same text looked up in token_to_id) and no error (that run
// raised none). Merges inside one segment leave the others unchanged, so the
// claim holds after the step. The rescan stops when no pair inside any segment
// has a rank, that is when each segment is at the end of its own run: the
// result is the segments' results side by side. A segment's run depends only
// on its ids, so a result taken from an earlier equal segment is its own.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <utf8.h>

#include "model/bpe.hpp"
#include "model/symbol_text.hpp"

namespace {

using varnok::symbol_id;
using varnok::symbol_value;

// SPACE; only this character is looked up as the space marker.
constexpr symbol_value space = 0x0020;
// The rank of "no merge": a pair with it is never merged.
constexpr std::uint32_t no_rank = std::numeric_limits<std::uint32_t>::max();
// Every symbol id and symbol value fits below this.
constexpr std::size_t id_space = 1 << 16;

// One id of a run. rank belongs to the pair that starts here (this node and
// the next); it is no_rank when there is no next node, when the pair has no
// merge, and when the node was merged away.
struct node {
    std::int32_t prev;
    std::int32_t next;
    std::uint32_t rank;
    symbol_id id;
};

// A heap entry: rank in the upper half, node position in the lower half, so
// that plain integer order is (rank, position) order.
using candidate = std::uint64_t;

candidate make_candidate(std::uint32_t rank, std::int32_t position) {
    return (static_cast<candidate>(rank) << 32) | static_cast<std::uint32_t>(position);
}

// The whole text as symbol values; a malformed text fails here, before any
// character is looked up.
std::vector<symbol_value> decode_symbols(const std::string& text) {
    std::vector<symbol_value> symbols;
    symbols.reserve(text.size());
    auto it = text.begin();
    while (it != text.end()) symbols.push_back(static_cast<symbol_value>(utf8::next(it, text.end()) & 0xFFFF));
    return symbols;
}

// The id of every character that has a one-character token, in text order.
// A lookup has no effect beyond its answer, so each distinct value is looked
// up once, the first time it occurs, and its answer kept in a table by value.
std::vector<symbol_id> lookup_symbols(const BPE& model, std::vector<symbol_value> symbols) {
    constexpr std::int32_t no_token = -1;
    std::vector<bool> looked_up(id_space);
    const auto id_of = std::make_unique_for_overwrite<std::int32_t[]>(id_space);
    std::vector<symbol_id> ids;
    ids.reserve(symbols.size());
    for (const symbol_value value : symbols) {
        std::int32_t& id = id_of[value];
        if (!looked_up[value]) {
            looked_up[value] = true;
            const auto found = model.token_to_id().find(varnok::symbol_text(value == space ? varnok::space_marker : value));
            id = found == model.token_to_id().end() ? no_token : static_cast<symbol_id>(found->second);
        }
        if (id != no_token) ids.push_back(static_cast<symbol_id>(id));
    }
    return ids;
}

// The text of token id. An assigned model can hold ids beyond vocab in
// token_to_id; merging one is refused rather than read out of bounds.
const std::string& token_text(const BPE& model, symbol_id id) {
    if (id >= model.vocab().size())
        throw std::out_of_range("token id " + std::to_string(id) + " is not in vocab (size " +
                                std::to_string(model.vocab().size()) + ")");
    return model.vocab()[id];
}

// The merged ids of pairs merged earlier in the call, so that most merges
// skip building the pair's text and looking it up in token_to_id. A lookup
// has no effect beyond its answer, so a kept answer is the one a new lookup
// would give; a merge that fails is not kept, so it fails again the same way.
// The table is direct-mapped: a slot keeps the last pair merged among those
// that hash to it, as (1 << 48) | (pair key << 16) | merged id; 0 is empty.
class merged_ids {
public:
    // slots: about how many pairs the call can merge (at least 2).
    merged_ids(const BPE& model, std::size_t slots)
        : model_(model),
          slots_(std::bit_ceil(slots)),
          shift_(64 - std::countr_zero(slots_.size())) {}

    // The id of the token made by merging left and right.
    symbol_id of(symbol_id left, symbol_id right) {
        const varnok::pair_key key = varnok::make_pair_key(left, right);
        const std::uint64_t tag = (std::uint64_t{1} << 48) | (std::uint64_t{key} << 16);
        std::uint64_t& slot = slots_[static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_)];
        if ((slot & ~std::uint64_t{0xFFFF}) == tag) return static_cast<symbol_id>(slot & 0xFFFF);
        text_ = token_text(model_, left);
        text_ += token_text(model_, right);
        const auto found = model_.token_to_id().find(text_);
        if (found == model_.token_to_id().end()) throw std::out_of_range("invalid unordered_map<K, T> key");
        const auto id = static_cast<symbol_id>(found->second);
        slot = tag | id;
        return id;
    }

private:
    const BPE& model_;
    std::vector<std::uint64_t> slots_;
    int shift_;
    std::string text_;
};

// Working memory of merge_run, reused from one run to the next of a call.
struct merge_space {
    merged_ids merged;
    std::vector<node> nodes;
    std::vector<candidate> heap;
};

// Applies the merges to one run of ids and appends the merged ids to out.
// With first_stop, the run gives up and returns false as soon as a merge
// leaves an id of *first_stop on its first node; otherwise it returns true.
bool merge_run(const BPE& model, std::span<const symbol_id> ids, const std::vector<bool>* first_stop,
               merge_space& work, std::vector<symbol_id>& out) {
    if (ids.size() < 2) {
        out.insert(out.end(), ids.begin(), ids.end());
        return true;
    }
    if (ids.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::length_error("text too long to encode");
    const auto count = static_cast<std::int32_t>(ids.size());

    auto rank_of = [&model](symbol_id left, symbol_id right) {
        const auto found = model.merge_rank().find(varnok::make_pair_key(left, right));
        return found == model.merge_rank().end() ? no_rank : found->second;
    };

    std::vector<node>& nodes = work.nodes;
    std::vector<candidate>& heap = work.heap;
    nodes.clear();
    heap.clear();
    for (std::int32_t i = 0; i < count; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const bool last = i + 1 == count;
        const std::uint32_t rank = last ? no_rank : rank_of(ids[at], ids[at + 1]);
        nodes.push_back({i - 1, last ? -1 : i + 1, rank, ids[at]});
        if (rank != no_rank) heap.push_back(make_candidate(rank, i));
    }
    const std::greater<> lowest_first;
    std::make_heap(heap.begin(), heap.end(), lowest_first);

    // Sets the rank of the pair that starts at position i, and offers it.
    auto refresh = [&](std::int32_t i) {
        node& n = nodes[static_cast<std::size_t>(i)];
        n.rank = n.next == -1 ? no_rank : rank_of(n.id, nodes[static_cast<std::size_t>(n.next)].id);
        if (n.rank != no_rank) {
            heap.push_back(make_candidate(n.rank, i));
            std::push_heap(heap.begin(), heap.end(), lowest_first);
        }
    };

    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), lowest_first);
        const candidate top = heap.back();
        heap.pop_back();
        const auto p = static_cast<std::int32_t>(top & 0xFFFFFFFF);
        node& left = nodes[static_cast<std::size_t>(p)];
        if (left.rank != static_cast<std::uint32_t>(top >> 32)) continue;
        node& right = nodes[static_cast<std::size_t>(left.next)];

        left.id = work.merged.of(left.id, right.id);
        if (p == 0 && first_stop != nullptr && (*first_stop)[left.id]) return false;
        left.next = right.next;
        if (right.next != -1) nodes[static_cast<std::size_t>(right.next)].prev = p;
        right.rank = no_rank;
        refresh(p);
        if (left.prev != -1) refresh(left.prev);
    }

    // The first node is never merged away: a merge keeps its left node.
    for (std::int32_t i = 0; i != -1; i = nodes[static_cast<std::size_t>(i)].next)
        out.push_back(nodes[static_cast<std::size_t>(i)].id);
    return true;
}

// A run of ids as a key of the per-call table of merged segments.
using segment = std::span<const symbol_id>;

struct segment_hash {
    std::size_t operator()(segment s) const {
        return std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(s.data()), s.size_bytes()));
    }
};

struct segment_equal {
    bool operator()(segment a, segment b) const { return std::ranges::equal(a, b); }
};

// The merged ids of ids, merged segment by segment (see the header comment),
// or nothing when that would not be exact.
std::optional<std::vector<symbol_id>> merge_by_segments(const BPE& model, const std::vector<symbol_id>& ids,
                                                        merge_space& work) {
    const auto marker = model.token_to_id().find(varnok::symbol_text(varnok::space_marker));
    if (marker == model.token_to_id().end()) return std::nullopt;
    const auto m = static_cast<symbol_id>(marker->second);

    std::vector<bool> right_ids(id_space);
    for (const auto& [key, rank] : model.merge_rank()) right_ids[varnok::right_of(key)] = true;
    if (right_ids[m]) return std::nullopt;

    std::vector<symbol_id> merged;
    merged.reserve(ids.size());
    // Keys are views into ids, which outlives the table.
    std::unordered_map<segment, std::vector<symbol_id>, segment_hash, segment_equal> merged_segments;
    try {
        auto start = std::find(ids.begin(), ids.end(), m);
        merge_run(model, segment(ids.begin(), start), nullptr, work, merged);
        while (start != ids.end()) {
            const auto end = std::find(start + 1, ids.end(), m);
            const auto [entry, is_new] = merged_segments.try_emplace(segment(start, end));
            if (is_new) {
                const std::size_t from = merged.size();
                if (!merge_run(model, entry->first, &right_ids, work, merged)) return std::nullopt;
                entry->second.assign(merged.begin() + static_cast<std::ptrdiff_t>(from), merged.end());
            } else {
                merged.insert(merged.end(), entry->second.begin(), entry->second.end());
            }
            start = end;
        }
    } catch (const std::out_of_range&) {
        return std::nullopt;
    }
    return merged;
}

// Applies the merges to ids and returns the merged ids.
std::vector<symbol_id> apply_merges(const BPE& model, const std::vector<symbol_id>& ids) {
    // A call merges fewer pairs than it has ids, and only pairs of merge_rank.
    const std::size_t distinct_merges = std::min(ids.size(), model.merge_rank().size());
    merge_space work{merged_ids(model, std::max<std::size_t>(2, distinct_merges)), {}, {}};
    if (ids.size() >= std::max<std::size_t>(4096, model.merge_rank().size() / 8)) {
        if (auto merged = merge_by_segments(model, ids, work)) return std::move(*merged);
    }
    std::vector<symbol_id> merged;
    merge_run(model, ids, nullptr, work, merged);
    return merged;
}

}  // namespace

std::vector<symbol_id> BPE::encode(const std::string& text) const {
    if (vocab_.empty()) {
        std::fputs("[BPE::encode] model isnt trained yet !\n", stderr);
        return {};
    }
    std::vector<symbol_id> ids = lookup_symbols(*this, decode_symbols(text));
    if (ids.empty()) {
        std::fputs("[error] empty \n", stderr);
        return {};
    }
    return apply_merges(*this, ids);
}
