// Merge loop: selects pairs from a lazy max-heap. Entries are never updated
// in place: after a merge, every pair it formed is pushed at its count, and
// an entry found above its pair's present count is pushed again at that
// count. So every pair that occurs has an entry at or above its count, and
// the top current entry is the largest count, ties going to the smallest key.
#include "trainer/merge_loop.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "trainer/progress_bar.hpp"

namespace varnok {
namespace {

struct heap_entry {
    pair_key key;
    std::uint64_t count;  // the pair's count when the entry was pushed
};

// Heap order: a larger count first, then a smaller key.
bool below(const heap_entry& a, const heap_entry& b) {
    return a.count != b.count ? a.count < b.count : a.key > b.key;
}

using merge_heap = std::vector<heap_entry>;

// How many places ahead a merge asks for a node to be loaded.
constexpr std::size_t prefetch_distance = 16;

void push(merge_heap& heap, heap_entry entry) {
    heap.push_back(entry);
    std::push_heap(heap.begin(), heap.end(), below);
}

heap_entry pop(merge_heap& heap) {
    std::pop_heap(heap.begin(), heap.end(), below);
    const heap_entry top = heap.back();
    heap.pop_back();
    return top;
}

// One entry per pair that occurs now, at its present count.
merge_heap fill_heap(const pair_index& index) {
    merge_heap heap;
    index.pairs.for_each([&](const pair_entry& entry) {
        if (entry.count > 0) heap.push_back({entry.key, entry.count});
    });
    std::make_heap(heap.begin(), heap.end(), below);
    return heap;
}

// Pops until an entry is current (its count is the pair's present count,
// above 0). An entry above a positive present count is pushed again at that
// count; one below it is dropped, since a newer entry carries the rise.
std::optional<pair_key> select_pair(merge_heap& heap, const pair_index& index) {
    while (!heap.empty()) {
        const heap_entry top = pop(heap);
        const pair_entry* entry = index.pairs.find(top.key);
        const std::uint64_t present = entry == nullptr ? 0 : entry->count;
        if (present == 0) continue;
        if (top.count == present) return top.key;
        if (top.count > present) push(heap, {top.key, present});
    }
    return std::nullopt;
}

// Joins every occurrence of pair key, left to right, into token merged,
// updates the pairs around each occurrence and pushes the pairs formed.
void merge_occurrences(pair_key key, symbol_id merged, symbol_chains& chains, pair_index& index, merge_heap& heap,
                       std::vector<std::int32_t>& snapshot) {
    {
        // Compaction moves entries: the reference ends here.
        pair_entry& entry = *index.pairs.find(key);
        const auto listed = positions_of(index, entry);
        snapshot.assign(listed.begin(), listed.end());
        entry.count = 0;
    }
    // Each join adds at most two places: make room for them by closing the
    // gaps rather than by moving the array to a larger one.
    auto& positions = index.pair_positions;
    if (positions.size() + 2 * snapshot.size() > positions.capacity()) compact_pair_index(index);
    // The build and every merge add places in node order, so a list is
    // nearly always sorted already.
    if (!std::is_sorted(snapshot.begin(), snapshot.end())) std::sort(snapshot.begin(), snapshot.end());
    snapshot.erase(std::unique(snapshot.begin(), snapshot.end()), snapshot.end());

    const symbol_id a = left_of(key);
    const symbol_id b = right_of(key);
    const auto node = [&](std::int32_t i) -> symbol_node& { return chains.nodes[static_cast<std::size_t>(i)]; };
    for (std::size_t k = 0; k < snapshot.size(); ++k) {
        // The places lie far apart in the node array: fetch ahead to overlap the misses.
        if (k + prefetch_distance < snapshot.size()) __builtin_prefetch(&node(snapshot[k + prefetch_distance]));
        const std::int32_t p = snapshot[k];
        // A place changed earlier (as in the middle of a run aaa) is passed over.
        symbol_node& left = node(p);
        if (left.id != a || left.next == -1) continue;
        symbol_node& right = node(left.next);
        if (right.id != b) continue;

        const std::int32_t r = right.next;
        left.id = merged;
        left.next = r;
        right.id = no_symbol;
        if (r != -1) node(r).prev = p;

        const std::uint64_t weight = chains.weight_of(p);
        if (left.prev != -1) {
            const symbol_id l = node(left.prev).id;
            lower_pair(index, make_pair_key(l, a), weight);
            raise_pair(index, make_pair_key(l, merged), left.prev, weight);
        }
        if (r != -1) {
            const symbol_id rid = node(r).id;
            lower_pair(index, make_pair_key(b, rid), weight);
            raise_pair(index, make_pair_key(merged, rid), p, weight);
        }
    }
    for (const pair_key formed : settle_positions(index)) {
        const std::uint64_t count = index.pairs.find(formed)->count;
        if (count > 0) push(heap, {formed, count});
    }
}

}  // namespace

std::vector<std::string> learn_merges(std::int32_t vocab_size, std::vector<std::string> working_vocab,
                                      symbol_chains chains, pair_index index, merge_table& merge_rank) {
    merge_heap heap = fill_heap(index);
    std::vector<std::int32_t> snapshot;
    std::uint32_t rank = 0;
    while (working_vocab.size() < static_cast<std::size_t>(vocab_size)) {
        const std::optional<pair_key> key = select_pair(heap, index);
        if (!key) break;
        merge_rank[*key] = rank++;
        const auto merged = static_cast<symbol_id>(working_vocab.size());
        working_vocab.push_back(working_vocab[left_of(*key)] + working_vocab[right_of(*key)]);
        merge_occurrences(*key, merged, chains, index, heap, snapshot);
        // Stale heap entries pile up; past three per known pair, start afresh.
        if (heap.size() > 3 * index.pairs.size()) {
            compact_pair_index(index);
            heap = fill_heap(index);
        }
        draw_progress_bar(static_cast<std::int32_t>(working_vocab.size()), vocab_size, "BPE Trainer");
    }
    return working_vocab;
}

token_table index_tokens(const std::vector<std::string>& vocab) {
    token_table token_to_id;
    token_to_id.reserve(vocab.size());
    for (std::size_t id = 0; id < vocab.size(); ++id) token_to_id[vocab[id]] = static_cast<std::uint32_t>(id);
    return token_to_id;
}

}  // namespace varnok
