// The batch encoder: documents cut into chunks of about equal bytes, handed
// out in order from a shared counter to the calling thread and the threads
// started for the batch, each encoding with the shared complete tables and
// word cache into its chunk's span of one output array, which is then closed
// up.
#include "batch/batch_encoder.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include <sched.h>

#include <utf8.h>

#include "batch/padded_rows.hpp"
#include "model/encoder.hpp"

namespace varnok {

namespace {

BPE trained(BPE model) {
    if (model.vocab().empty()) throw std::invalid_argument("the model is not trained: its vocab is empty");
    return model;
}

std::string message_of(const document_error& error) {
    std::string message = "document " + std::to_string(error.index) + ": ";
    if (error.reason == document_error::kind::not_utf8) return message + "not UTF-8 at byte " + std::to_string(error.byte);
    try {
        std::rethrow_exception(error.cause);
    } catch (const std::exception& cause) {
        return message + cause.what();
    } catch (...) {
        return message + "unknown error";
    }
}

// Cuts array to its first size items.
template <class T>
void cut_to(malloc_array<T>& array, std::size_t size) {
    if (void* smaller = std::realloc(array.data.get(), std::max<std::size_t>(size, 1) * sizeof(T))) {
        (void)array.data.release();
        array.data.reset(static_cast<T*>(smaller));
    }
    array.size = size;
}

// The most documents in a chunk: empty documents take no bytes.
constexpr std::size_t chunk_documents = std::size_t{1} << 16;
// A large document's ids are copied to the output this many at a time, with
// a check for a stop between: tens of millions of ids take a while.
constexpr std::size_t copy_ids = std::size_t{1} << 22;

// The texts of a model's special tokens, checked: see batch_encoder's
// constructor.
std::vector<std::string> checked_specials(const BPE& model, std::vector<std::string> specials) {
    if (model.vocab().size() + specials.size() > symbol_space)
        throw std::invalid_argument("more special tokens than ids left under 65,536");
    std::unordered_set<std::string_view> seen;
    for (const std::string& text : specials)
        if (text.empty() || !seen.insert(text).second)
            throw std::invalid_argument("a special token's text is empty or given twice");
    return specials;
}

// Turns each space marker of text from byte from on into a space. The marker
// U+0120 is C4 A0 in UTF-8, and those two bytes in a row are always it: A0
// only continues a character, and C4 only starts one.
void markers_to_spaces(std::string& text, std::size_t from) {
    std::size_t to = from;
    for (; from < text.size(); ++from, ++to) {
        if (text[from] == '\xC4' && from + 1 < text.size() && text[from + 1] == '\xA0') {
            text[to] = ' ';
            ++from;
        } else {
            text[to] = text[from];
        }
    }
    text.resize(to);
}

// The text of ids: see batch_encoder::decode_text.
template <class Id>
std::string text_of(const std::vector<std::string>& vocab, const std::vector<std::string>& specials,
                    std::span<const Id> ids, bool skip_special) {
    std::string text;
    std::size_t tokens_from = 0;  // where the tokens' texts since the last special start
    for (const Id id : ids) {
        if (std::cmp_less(id, 0) || std::cmp_greater_equal(id, vocab.size() + specials.size())) {
            std::string message =
                "token id " + std::to_string(id) + " is not in vocab (size " + std::to_string(vocab.size()) + ")";
            if (!specials.empty())
                message += " and names no special token (" + std::to_string(vocab.size()) + " to " +
                           std::to_string(vocab.size() + specials.size() - 1) + ")";
            throw std::out_of_range(message);
        }
        const auto index = static_cast<std::size_t>(id);
        if (index < vocab.size()) {
            text += vocab[index];
        } else if (!skip_special) {
            markers_to_spaces(text, tokens_from);
            text += specials[index - vocab.size()];
            tokens_from = text.size();
        }
    }
    markers_to_spaces(text, tokens_from);
    return text;
}

}  // namespace

document_error::document_error(std::size_t index_, kind what, std::exception_ptr cause_, std::size_t byte_)
    : index(index_), reason(what), cause(std::move(cause_)), byte(byte_), message_(message_of(*this)) {}

batch_encoder::batch_encoder(BPE model, std::vector<std::string> specials, std::unique_ptr<shared_word_cache> words)
    : model_(trained(std::move(model))),
      specials_(checked_specials(model_, std::move(specials))),
      tables_(model_),
      positions_(model_, specials_),
      words_(std::move(words)) {
    tables_.complete(model_);
    if (words_)
        words_->clear();
    else
        words_ = std::make_unique<shared_word_cache>();
}

unsigned batch_encoder::threads_for(std::size_t total_bytes, unsigned wanted) noexcept {
    return static_cast<unsigned>(std::clamp<std::size_t>(total_bytes / bytes_per_thread, 1, std::max(wanted, 1u)));
}

void batch_encoder::encode_one(std::string_view text, std::vector<symbol_id>& out,
                               const std::function<bool()>* should_stop) const {
    encode_space space;
    encode_one(text, out, space, should_stop);
}

void batch_encoder::encode_one(std::string_view text, std::vector<symbol_id>& out, const special_scan& specials,
                               const std::function<bool()>* should_stop) const {
    encode_space space;
    encode_one(text, out, specials, space, should_stop);
}

void batch_encoder::encode_one(std::string_view text, std::vector<symbol_id>& out, encode_space& space,
                               const std::function<bool()>* should_stop) const {
    if (!text.empty()) encode_text(model_, tables_, *words_, text, out, space, should_stop);
}

void batch_encoder::encode_one(std::string_view text, std::vector<symbol_id>& out, const special_scan& specials,
                               encode_space& space, const std::function<bool()>* should_stop) const {
    std::vector<special_scan::match> found;
    specials.find_all(text, found);
    for (const special_scan::match& special : found)
        if (specials.use(special.index) == special_use::disallowed) throw disallowed_special(specials_[special.index], special.at);
    std::size_t from = 0;
    for (const special_scan::match& special : found) {
        encode_one(text.substr(from, special.at - from), out, space, should_stop);
        out.push_back(static_cast<symbol_id>(model_.vocab().size() + special.index));
        from = special.at + specials_[special.index].size();
    }
    encode_one(text.substr(from), out, space, should_stop);
}

void batch_encoder::encode_document(std::string_view text, std::vector<symbol_id>& out, const batch_options& options,
                                    encode_space& space, const std::function<bool()>* should_stop) const {
    if (options.prepend) out.push_back(*options.prepend);
    if (options.specials != nullptr)
        encode_one(text, out, *options.specials, space, should_stop);
    else
        encode_one(text, out, space, should_stop);
    if (options.append) out.push_back(*options.append);
}

void batch_encoder::make_room() {
    if (words_->full()) words_->clear();
}

batch_ids batch_encoder::encode(std::span<const std::string_view> documents, unsigned threads, bool check_utf8,
                                const std::function<bool()>& interrupted, const batch_options& options) const {
    threads = std::max(threads, 1u);
    const std::size_t count = documents.size();

    // 1. Where each document's bytes start in the batch, and the chunks: runs
    //    of whole documents of about chunk_bytes (and at most chunk_documents
    //    documents), small enough that every thread takes several (so that
    //    skewed documents leave none idle long) and the calling thread asks
    //    whether to stop often. Millions of documents take a while here too:
    //    the caller is asked whether to stop every few thousand.
    auto ask = [&](std::size_t i) {
        if (i % (1 << 16) == 0 && interrupted && interrupted()) throw varnok::interrupted();
    };
    std::vector<std::size_t> starts(count + 1);
    for (std::size_t i = 0; i < count; ++i) {
        ask(i + 1);
        starts[i + 1] = starts[i] + documents[i].size();
    }
    const std::size_t total = starts[count];
    const std::size_t chunk_bytes = std::clamp<std::size_t>(
        total / (std::size_t{threads} * 16), std::min<std::size_t>(options.chunk_bytes, 1 << 20), 1 << 20);
    std::vector<std::size_t> first;  // the first document of each chunk, then count
    for (std::size_t i = 0; i < count;) {
        ask(first.size() + 1);
        first.push_back(i);
        const std::size_t from = starts[i];
        const std::size_t last = std::min(count, i + chunk_documents);
        do ++i;
        while (i < last && starts[i] - from < chunk_bytes);
    }
    first.push_back(count);
    const std::size_t chunks = first.size() - 1;
    if (options.sink != nullptr) options.sink->chunks(chunks);

    // 2. The output. A document has at most one id per byte (each id holds
    //    at least one character, a special's id its whole text) and the
    //    extra ids that start and end it, so each chunk writes its ids at the
    //    start of its own span of an array of that many ids: only the pages
    //    written are ever touched. offsets[i + 1] takes the number of ids of
    //    document i. Positions, where asked for, lie the same way in an
    //    array of their own.
    const std::size_t extra = options.extra_ids();
    auto span_start = [&](std::size_t i) { return starts[i] + i * extra; };
    batch_ids result{allocate<symbol_id>(span_start(count)), allocate<std::int64_t>(count + 1),
                     allocate<std::int64_t>(options.positions ? span_start(count) : 0)};
    symbol_id* const ids = result.ids.data.get();
    std::int64_t* const positions = result.positions.data.get();
    std::int64_t* const offsets = result.offsets.data.get();
    offsets[0] = 0;
    std::vector<std::size_t> chunk_ids(chunks);

    // 3. What the threads share: the next chunk, whether to stop, and the
    //    first document that failed. Documents before a failed one are all in
    //    chunks already taken, so they are finished and the failure reported
    //    is the first in order, whatever the threads. A sink that fails on a
    //    chunk counts as a failure after the chunk's last document.
    std::atomic<std::size_t> next_chunk{0};
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> first_failed{count};
    // fail runs on any thread, within the catch of the document's failure,
    // and allocates nothing; the error is made once every thread is done.
    struct failed {
        std::size_t index;
        std::exception_ptr cause;
        document_error::kind reason;
        std::size_t byte;
    };
    std::mutex failure_mutex;
    std::optional<failed> failure;
    std::exception_ptr sink_failure;  // of the first chunk on which the sink failed
    std::size_t sink_failed_before = count + 1;  // the document after that chunk; count + 1 for none
    // With failure_mutex held: no document after i is begun from now on.
    auto stop_after = [&](std::size_t i) noexcept {
        if (i < first_failed.load(std::memory_order_relaxed)) first_failed.store(i, std::memory_order_relaxed);
    };
    auto fail = [&](std::size_t i) noexcept {
        std::exception_ptr cause = std::current_exception();
        std::lock_guard lock(failure_mutex);
        if (failure && failure->index < i) return;
        const std::string_view text = documents[i];
        const auto bad = check_utf8 ? utf8::find_invalid(text.begin(), text.end()) : text.end();
        failure = failed{i, std::move(cause), bad == text.end() ? document_error::kind::encode : document_error::kind::not_utf8,
                         static_cast<std::size_t>(bad - text.begin())};
        stop_after(i);
    };
    auto sink_fails = [&](std::size_t c) noexcept {
        std::exception_ptr cause = std::current_exception();
        std::lock_guard lock(failure_mutex);
        if (first[c + 1] >= sink_failed_before) return;
        sink_failure = std::move(cause);
        sink_failed_before = first[c + 1];
        stop_after(first[c + 1] - 1);
    };

    // Encodes chunks until none is left or the batch stops. should_stop is
    // asked before each chunk and, through encode_one, within documents.
    auto work = [&](const std::function<bool()>& should_stop) {
        std::vector<symbol_id> out;
        encode_space space;
        for (;;) {
            if (should_stop()) return;
            const std::size_t c = next_chunk.fetch_add(1, std::memory_order_relaxed);
            if (c >= chunks) return;
            symbol_id* const span = ids + span_start(first[c]);
            std::size_t written = 0;
            for (std::size_t i = first[c]; i < first[c + 1]; ++i) {
                if (i > first_failed.load(std::memory_order_relaxed) || stop.load(std::memory_order_relaxed)) return;
                out.clear();
                try {
                    // Room for the most ids the document can have, so that a
                    // large one never grows the vector (a copy that nothing
                    // can stop).
                    if (const std::size_t most = documents[i].size() + extra; out.capacity() < most)
                        out.reserve(std::max(most, 2 * out.capacity()));
                    encode_document(documents[i], out, options, space, &should_stop);
                } catch (const varnok::interrupted&) {
                    return;
                } catch (...) {
                    fail(i);
                    return;
                }
                for (std::size_t from = 0; from < out.size(); from += copy_ids) {
                    if (from > 0 && should_stop()) return;
                    std::memcpy(span + written + from, out.data() + from,
                                std::min(copy_ids, out.size() - from) * sizeof(symbol_id));
                }
                if (options.positions) {
                    // An id put first is at the start, one put last at the end.
                    std::int64_t* at = positions + (span - ids) + written;
                    std::span<const symbol_id> text_ids(out);
                    if (options.prepend) {
                        *at++ = 0;
                        text_ids = text_ids.subspan(1);
                    }
                    if (options.append) text_ids = text_ids.first(text_ids.size() - 1);
                    const std::int64_t length = positions_.of(model_, tables_, documents[i], text_ids, at);
                    if (options.append) at[text_ids.size()] = length;
                }
                written += out.size();
                offsets[i + 1] = static_cast<std::int64_t>(out.size());
            }
            chunk_ids[c] = written;
            if (options.sink != nullptr) {
                try {
                    options.sink->take(c, std::span<const symbol_id>(span, written),
                                       std::span<const std::int64_t>(offsets + first[c] + 1, first[c + 1] - first[c]));
                } catch (...) {
                    sink_fails(c);
                    return;
                }
            }
        }
    };

    // 4. The calling thread works too, and asks every check_every whether to
    //    stop: between chunks, within documents, and while it waits for the
    //    others.
    bool was_interrupted = false;
    auto last_check = std::chrono::steady_clock::now();
    auto check = [&] {
        const auto now = std::chrono::steady_clock::now();
        if (was_interrupted || now - last_check < check_every) return;
        last_check = now;
        if (interrupted && interrupted()) {
            was_interrupted = true;
            stop.store(true, std::memory_order_relaxed);
        }
    };
    const std::function<bool()> caller_stops = [&] {
        check();
        return stop.load(std::memory_order_relaxed);
    };
    const std::function<bool()> helper_stops = [&] { return stop.load(std::memory_order_relaxed); };
    std::mutex done_mutex;
    std::condition_variable done;
    unsigned running = 0;
    std::vector<std::thread> helpers;
    helpers.reserve(threads - 1);
    for (unsigned k = 1; k < threads && k < chunks; ++k) {
        {
            std::lock_guard lock(done_mutex);
            ++running;  // before the thread starts, which may be done at once
        }
        try {
            helpers.emplace_back([&] {
                work(helper_stops);
                std::lock_guard lock(done_mutex);
                --running;
                done.notify_one();
            });
        } catch (const std::system_error&) {
            std::lock_guard lock(done_mutex);
            --running;
            break;  // no more threads to be had: the ones started do the work
        }
    }
    work(caller_stops);
    {
        std::unique_lock lock(done_mutex);
        while (running > 0) {
            done.wait_for(lock, check_every);
            lock.unlock();
            check();
            lock.lock();
        }
    }
    for (std::thread& helper : helpers) helper.join();
    if (was_interrupted) throw varnok::interrupted();
    if (sink_failure && !(failure && failure->index < sink_failed_before)) std::rethrow_exception(sink_failure);
    if (failure) throw document_error(failure->index, failure->reason, failure->cause, failure->byte);

    // 5. The chunks' ids closed up in order (each moves down, never past the
    //    next one's), the counts summed into offsets, the array cut to size.
    //    A large batch takes a while here too: still asked whether to stop.
    std::size_t at = 0;
    for (std::size_t c = 0; c < chunks; ++c) {
        check();
        if (was_interrupted) throw varnok::interrupted();
        const std::size_t from = span_start(first[c]);
        if (from != at) {
            std::memmove(ids + at, ids + from, chunk_ids[c] * sizeof(symbol_id));
            if (options.positions) std::memmove(positions + at, positions + from, chunk_ids[c] * sizeof(std::int64_t));
        }
        at += chunk_ids[c];
    }
    for (std::size_t i = 0; i < count; ++i) offsets[i + 1] += offsets[i];
    cut_to(result.ids, at);
    if (options.positions) cut_to(result.positions, at);
    return result;
}

std::string batch_encoder::decode_text(std::span<const symbol_id> ids, bool skip_special) const {
    return text_of(model_.vocab(), specials_, ids, skip_special);
}
std::string batch_encoder::decode_text(std::span<const std::int64_t> ids, bool skip_special) const {
    return text_of(model_.vocab(), specials_, ids, skip_special);
}

template <class Id>
std::vector<std::string> batch_encoder::decode_batch(std::span<const Id> ids, std::span<const std::int64_t> offsets,
                                                     bool skip_special) const {
    check_offsets(offsets, ids.size());
    std::vector<std::string> texts;
    texts.reserve(offsets.empty() ? 0 : offsets.size() - 1);
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
        const auto from = static_cast<std::size_t>(offsets[i]);
        try {
            texts.push_back(text_of(model_.vocab(), specials_, ids.subspan(from, static_cast<std::size_t>(offsets[i + 1]) - from),
                                    skip_special));
        } catch (const std::out_of_range&) {
            throw document_error(i, document_error::kind::encode, std::current_exception(), 0);
        }
    }
    return texts;
}

template std::vector<std::string> batch_encoder::decode_batch(std::span<const symbol_id>, std::span<const std::int64_t>,
                                                              bool) const;
template std::vector<std::string> batch_encoder::decode_batch(std::span<const std::int64_t>, std::span<const std::int64_t>,
                                                              bool) const;

unsigned usable_cores() noexcept {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
    return std::max(std::thread::hardware_concurrency(), 1u);
}

std::vector<std::string_view> lines_of(std::string_view data, const std::function<bool()>& should_stop) {
    // Counted first, so that the lines are written once, in place.
    std::size_t count = 0;
    for (const char* p = data.data(); (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(
                                           data.data() + data.size() - p)))) != nullptr;
         ++p)
        ++count;
    std::vector<std::string_view> lines;
    lines.reserve(count + 1);
    while (!data.empty()) {
        if (should_stop && lines.size() % (1 << 12) == 0 && should_stop()) throw interrupted();
        const std::size_t end = std::min(data.find('\n'), data.size());
        std::string_view line = data.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        data.remove_prefix(std::min(end + 1, data.size()));
    }
    return lines;
}

}  // namespace varnok
