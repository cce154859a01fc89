// Encoder: UTF-8 text to token ids, with the ids and the error of the literal
// algorithm (every character looked up, then the lowest-rank pair merged,
// leftmost first, until none has a rank); only the work differs.
// Ordinary text goes word by word through the word cache (encode_by_words); the
// whole text is merged at once in the literal order (encode_whole) only when the
// model admits no words or a word meets something unusual. Why: docs/encoder.md.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <span>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <vector>

#include <utf8.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "model/bpe.hpp"
#include "model/encoder.hpp"
#include "model/encoder_tables.hpp"
#include "model/shared_word_cache.hpp"

namespace {

using varnok::encoder_tables;
using varnok::no_rank;
using varnok::symbol_id;
using varnok::symbol_value;

using node = varnok::encode_space::node;

// A heap entry: rank in the upper half, node position in the lower half, so
// that plain integer order is (rank, position) order.
using candidate = std::uint64_t;

candidate make_candidate(std::uint32_t rank, std::int32_t position) {
    return (static_cast<candidate>(rank) << 32) | static_cast<std::uint32_t>(position);
}

// Runs of at most this many ids are merged by rescanning (merge_short), which
// on short runs does less work than a heap over a linked list (merge_long).
// Every word the word cache can keep is short: it has at most
// word_cache::max_word_bytes bytes, so at most as many ids.
constexpr std::size_t short_run = 64;

// The two paths, in the order BPE::encode tries them, then the merging of one
// run of ids that both use, by rescanning a short run or through a heap.
// The caller's should_stop, asked whenever steps of work add up to
// asking_steps: a step is one character or one merge of a text merged whole,
// and a batch of words counts as 1/16 of asking_steps, so that it is asked
// every few microseconds (seen words) to few hundred (new ones).
// Throws varnok::interrupted when it answers true.
class stop_poll {
public:
    static constexpr std::uint32_t asking_steps = 1 << 12;

    explicit stop_poll(const std::function<bool()>* should_stop) : should_stop_(should_stop) {}
    void due(std::uint32_t steps = 1) {
        if (should_stop_ == nullptr) return;
        steps_ += steps;
        if (steps_ < asking_steps) return;
        steps_ = 0;
        if ((*should_stop_)()) throw varnok::interrupted();
    }

private:
    const std::function<bool()>* should_stop_;
    std::uint32_t steps_ = 0;
};

// The ids of a short run, merged in place.
using short_ids = std::array<symbol_id, short_run>;

template <class Cache>
bool encode_by_words(const BPE& model, encoder_tables& tables, Cache& words, std::string_view text,
                     std::vector<symbol_id>& out, varnok::encode_space& space, stop_poll& poll);
void encode_whole(const BPE& model, encoder_tables& tables, std::string_view text, std::vector<symbol_id>& out,
                  varnok::encode_space& space, stop_poll& poll);
bool merge_run(const BPE& model, encoder_tables& tables, std::span<const symbol_id> ids, bool stop_on_right_id,
               varnok::encode_space& space, std::vector<symbol_id>& out, stop_poll& poll);
bool merge_short(const BPE& model, encoder_tables& tables, short_ids& ids, std::size_t count, bool stop_on_right_id,
                 std::vector<symbol_id>& out);
bool merge_long(const BPE& model, encoder_tables& tables, std::span<const symbol_id> ids, bool stop_on_right_id,
                varnok::encode_space& space, std::vector<symbol_id>& out, stop_poll& poll);

}  // namespace

std::vector<symbol_id> BPE::encode(std::string_view text) const {
    // 1. An untrained model encodes nothing.
    if (vocab_.empty()) {
        std::fputs("[BPE::encode] model isnt trained yet !\n", stderr);
        return {};
    }
    // 2. The tables derived from the model and the word cache, built at the
    //    first call after a change.
    varnok::model_encoder& state = derived_.of(*this);
    std::vector<symbol_id> ids;
    ids.reserve(text.size());
    varnok::encode_text(*this, state.tables, state.words, text, ids, state.space);
    // 5. Merging never empties a list, so ids is empty exactly when no
    //    character had a token.
    if (ids.empty()) std::fputs("[error] empty \n", stderr);
    return ids;
}

template <class Cache>
void varnok::encode_text(const BPE& model, encoder_tables& tables, Cache& words, std::string_view text,
                         std::vector<symbol_id>& out, encode_space& space, const std::function<bool()>* should_stop) {
    // 3. Word by word through the word cache; 4. the whole text in the literal
    //    order where the model does not admit words or a word met anything
    //    unusual.
    stop_poll poll(should_stop);
    const std::size_t from = out.size();
    if (tables.word_marker == encoder_tables::no_token ||
        !encode_by_words(model, tables, words, text, out, space, poll)) {
        out.resize(from);
        encode_whole(model, tables, text, out, space, poll);
    }
}

template void varnok::encode_text(const BPE&, encoder_tables&, varnok::word_cache&, std::string_view,
                                  std::vector<symbol_id>&, encode_space&, const std::function<bool()>*);
template void varnok::encode_text(const BPE&, encoder_tables&, varnok::shared_word_cache&, std::string_view,
                                  std::vector<symbol_id>&, encode_space&, const std::function<bool()>*);

namespace {

// The first byte from p on that is not ASCII or is an ASCII character that
// starts a word, or end: the ASCII characters in between need no decoding.
// Where the space alone starts words, a run of them is tested sixteen bytes
// at a time.
const char* skip_plain(const encoder_tables& tables, const char* p, const char* end) {
    const auto plain = [&](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x80 && !tables.starts_word[byte];
    };
    if (p == end || !plain(*p)) return p;
#if defined(__SSE2__)
    if (tables.only_space_starts_word)
        for (; end - p >= 16; p += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const int stops = _mm_movemask_epi8(bytes) | _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')));
            if (stops != 0) return p + std::countr_zero(static_cast<unsigned>(stops));
        }
#endif
    while (p != end && plain(*p)) ++p;
    return p;
}

// The text word by word, or false when that would not be exact; out then
// holds a part of the result, to be dropped.
//
// m is the space marker's id (word_marker). A word starts at each character
// whose id is m and runs up to the next one; the head is what comes before
// the first. Each word is merged on its own by merge_run, or its ids are taken
// from the word cache, which keeps the result of merge_run for the same bytes.
// The result is used only if no word raised, none held malformed UTF-8 or a
// character without UTF-8 text, and no word after the head ever held a right
// id on its first node (merge_run stops on one, and such a word is never
// kept). Head words are kept too: their bytes never start with a character of
// id m and every other word's do, so the cache never gives one kind for the
// other. Why the words' results side by side are the literal result:
// docs/encoder.md.
template <class Cache>
bool encode_by_words(const BPE& model, encoder_tables& tables, Cache& words, std::string_view text,
                     std::vector<symbol_id>& out, varnok::encode_space& space, stop_poll& poll) {
    const std::int32_t marker = tables.word_marker;
    const char* const end = text.data() + text.size();
    words.make_room(text.size());
    // A word of at most short_run bytes has at most as many characters: its
    // ids go straight into the rescan's array. A longer one's go into space.
    short_ids ids;

    // Words are taken in batches: the first pass over a batch finds its words
    // and asks for each word's cache slot to be loaded, the second looks the
    // words up, by then mostly without waiting. Only a word missing from the
    // cache has its characters looked up.
    struct word {
        std::string_view bytes;
        bool head;
        typename Cache::key key;
    };
    constexpr std::size_t batch_size = 16;
    std::array<word, batch_size> batch;
    std::size_t batched = 0;

    auto merge_batch = [&] {
        poll.due(stop_poll::asking_steps / 16);
        for (const word& w : std::span(batch.data(), batched)) {
            const bool kept = w.bytes.size() <= Cache::max_word_bytes;
            if (kept) {
                if (const auto found = words.find(w.key)) {
                    for (const symbol_id id : *found) out.push_back(id);
                    continue;
                }
            }
            const bool short_word = w.bytes.size() <= short_run;
            if (!short_word) space.ids.clear();
            std::size_t count = 0;
            for (auto p = w.bytes.begin(); p != w.bytes.end();) {
                // An ASCII byte is its own character, with no decoding.
                const auto byte = static_cast<unsigned char>(*p);
                const std::int32_t id =
                    byte < 0x80 ? tables.char_id(model, static_cast<symbol_value>(*p++))
                                : tables.char_id(model, utf8::next(p, w.bytes.end()) & 0xFFFF);
                if (id >= 0) {
                    if (short_word)
                        ids[count++] = static_cast<symbol_id>(id);
                    else
                        space.ids.push_back(static_cast<symbol_id>(id));
                } else if (id == encoder_tables::not_encodable) {
                    return false;
                }
            }
            const std::size_t from = out.size();
            if (!(short_word ? merge_short(model, tables, ids, count, !w.head, out)
                             : merge_run(model, tables, space.ids, !w.head, space, out, poll)))
                return false;
            if (kept) {
                const auto merged = std::span<const symbol_id>(out).subspan(from);
                if constexpr (std::is_same_v<Cache, varnok::shared_word_cache>)
                    words.insert(w.key, merged, space.room);
                else
                    words.insert(w.key, merged);
            }
        }
        batched = 0;
        return true;
    };

    // Ends the word from start to stop.
    const char* start = text.data();
    bool head = true;
    auto end_word = [&](const char* stop) {
        if (stop == start) return true;
        word& w = batch[batched++];
        w.bytes = std::string_view(start, static_cast<std::size_t>(stop - start));
        w.head = head;
        if (w.bytes.size() <= Cache::max_word_bytes) {
            w.key = Cache::key_of(w.bytes, end);
            words.prefetch(w.key);
        }
        return batched < batch_size || merge_batch();
    };

    try {
        for (const char* p = skip_plain(tables, start, end); p != end; p = skip_plain(tables, p, end)) {
            const char* const at = p;
            if (tables.char_id(model, utf8::next(p, end) & 0xFFFF) == marker) {
                if (!end_word(at)) return false;
                start = at;
                head = false;
            }
        }
        return end_word(end) && merge_batch();
    } catch (const utf8::exception&) {
        return false;
    } catch (const std::out_of_range&) {
        return false;
    }
}

// The whole text in the literal order: every character decoded (a malformed
// text fails here), then every character looked up (a value without UTF-8
// text fails here, in text order), then the merges over the whole list.
void encode_whole(const BPE& model, encoder_tables& tables, std::string_view text, std::vector<symbol_id>& out,
                  varnok::encode_space& space, stop_poll& poll) {
    std::vector<symbol_value>& values = space.values;
    values.clear();
    values.reserve(text.size());
    for (auto it = text.begin(); it != text.end();) {
        poll.due();
        values.push_back(static_cast<symbol_value>(utf8::next(it, text.end()) & 0xFFFF));
    }
    std::vector<symbol_id>& ids = space.ids;
    ids.clear();
    ids.reserve(values.size());
    for (const symbol_value value : values) {
        poll.due();
        const std::int32_t id = tables.char_id(model, value);
        if (id == encoder_tables::not_encodable) throw utf8::invalid_code_point(value);
        if (id != encoder_tables::no_token) ids.push_back(static_cast<symbol_id>(id));
    }
    merge_run(model, tables, ids, false, space, out, poll);
}

// Applies the merges to one run of ids and appends the merged ids to out.
// With stop_on_right_id, the run gives up and returns false as soon as a
// merge leaves a right id on its first id; otherwise it returns true.
bool merge_run(const BPE& model, encoder_tables& tables, std::span<const symbol_id> ids, bool stop_on_right_id,
               varnok::encode_space& space, std::vector<symbol_id>& out, stop_poll& poll) {
    if (ids.size() > short_run) return merge_long(model, tables, ids, stop_on_right_id, space, out, poll);
    short_ids run;
    std::copy(ids.begin(), ids.end(), run.begin());
    return merge_short(model, tables, run, ids.size(), stop_on_right_id, out);
}

// The literal rescan itself, in two small arrays: the first count ids, merged
// in place, and the table entry (rank and slot) of each pair of neighbours. Before
// every merge it scans for the lowest rank, the leftmost among equals; the
// merge drops the right id and its entry, and looks up again only the two
// pairs that now hold the merged id. Merges, lookups and failures thus come in
// the literal order.
bool merge_short(const BPE& model, encoder_tables& tables, short_ids& ids, std::size_t count, bool stop_on_right_id,
                 std::vector<symbol_id>& out) {
    varnok::pair_table& pairs = tables.pairs;
    std::array<varnok::pair_table::entry, short_run> entries;
    for (std::size_t i = 0; i + 1 < count; ++i) entries[i] = pairs.find(ids[i], ids[i + 1]);
    for (;;) {
        // (rank, position) as one number, so that the lowest is found
        // without a branch per pair.
        std::uint64_t lowest = std::uint64_t{no_rank} << 32;
        for (std::size_t i = 0; i + 1 < count; ++i) lowest = std::min(lowest, std::uint64_t{entries[i].rank} << 32 | i);
        if (lowest >> 32 == no_rank) break;
        const auto at = static_cast<std::size_t>(lowest & 0xFFFFFFFF);
        ids[at] = pairs.merged(model, ids[at], ids[at + 1], entries[at].slot);
        if (at == 0 && stop_on_right_id && pairs.is_right_id(ids[0])) return false;
        --count;
        for (std::size_t i = at + 1; i < count; ++i) ids[i] = ids[i + 1];
        for (std::size_t i = at + 1; i + 1 < count; ++i) entries[i] = entries[i + 1];
        if (at + 1 < count) entries[at] = pairs.find(ids[at], ids[at + 1]);
        if (at > 0) entries[at - 1] = pairs.find(ids[at - 1], ids[at]);
    }
    out.insert(out.end(), ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(count));
    return true;
}

// A run longer than short_run: the ids in a doubly linked list, each node
// keeping the rank of the pair it starts, and a min-heap of (rank, position)
// entries, one pushed whenever a pair comes into being; popping it, and
// skipping entries whose node no longer starts a pair of that rank, gives the
// merges of the rescan in the same order, in O(n log n) (docs/encoder.md).
bool merge_long(const BPE& model, encoder_tables& tables, std::span<const symbol_id> ids, bool stop_on_right_id,
                varnok::encode_space& space, std::vector<symbol_id>& out, stop_poll& poll) {
    if (ids.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::length_error("text too long to encode");
    const auto count = static_cast<std::int32_t>(ids.size());
    varnok::pair_table& pairs = tables.pairs;

    std::vector<node>& nodes = space.nodes;
    std::vector<candidate>& heap = space.heap;
    nodes.clear();
    heap.clear();
    for (std::int32_t i = 0; i < count; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const bool last = i + 1 == count;
        const std::uint32_t rank = last ? no_rank : pairs.rank(ids[at], ids[at + 1]);
        nodes.push_back({i - 1, last ? -1 : i + 1, rank, ids[at]});
        if (rank != no_rank) heap.push_back(make_candidate(rank, i));
    }
    const std::greater<> lowest_first;
    std::make_heap(heap.begin(), heap.end(), lowest_first);

    // Sets the rank of the pair that starts at position i, and offers it.
    auto refresh = [&](std::int32_t i) {
        node& n = nodes[static_cast<std::size_t>(i)];
        n.rank = n.next == -1 ? no_rank : pairs.rank(n.id, nodes[static_cast<std::size_t>(n.next)].id);
        if (n.rank != no_rank) {
            heap.push_back(make_candidate(n.rank, i));
            std::push_heap(heap.begin(), heap.end(), lowest_first);
        }
    };

    while (!heap.empty()) {
        poll.due();
        std::pop_heap(heap.begin(), heap.end(), lowest_first);
        const candidate top = heap.back();
        heap.pop_back();
        const auto p = static_cast<std::int32_t>(top & 0xFFFFFFFF);
        node& left = nodes[static_cast<std::size_t>(p)];
        if (left.rank != static_cast<std::uint32_t>(top >> 32)) continue;
        node& right = nodes[static_cast<std::size_t>(left.next)];

        left.id = pairs.merged(model, left.id, right.id, pairs.find(left.id, right.id).slot);
        if (p == 0 && stop_on_right_id && tables.pairs.is_right_id(left.id)) return false;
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

}  // namespace
