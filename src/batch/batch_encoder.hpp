// The batch encoder: many documents encoded at once on several threads, into
// one array of ids and the offsets where each document's ids start. It holds
// a copy of a model, tables completed up front, which its threads only read,
// and one word cache that they share, kept between batches: a word is merged
// by one thread and then known to all. Threads are started for a batch and
// joined before it returns, so none is alive between calls (nothing to stop
// before a fork). No Python here: the caller's interruption check is a
// callback.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/bpe.hpp"
#include "model/encoder.hpp"
#include "model/encoder_tables.hpp"
#include "batch/special_tokens.hpp"
#include "batch/token_positions.hpp"
#include "model/shared_word_cache.hpp"
#include "model/types.hpp"

namespace varnok {

// A document that could not be encoded: the first one in the batch's order.
class document_error : public std::exception {
public:
    enum class kind {
        // Encoding raised cause, as BPE::encode would on the same text.
        encode,
        // The bytes are not UTF-8: the first bad sequence starts at byte
        // (from 0) of the document.
        not_utf8,
    };

    document_error(std::size_t index, kind what, std::exception_ptr cause, std::size_t byte);
    const char* what() const noexcept override { return message_.c_str(); }

    std::size_t index;
    kind reason;
    std::exception_ptr cause;
    std::size_t byte;

private:
    std::string message_;
};

// An array from malloc, handed to whoever takes it (a NumPy array's owner).
template <class T>
struct malloc_array {
    struct deleter {
        void operator()(T* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<T, deleter> data;
    std::size_t size = 0;
};

// An array of size items from malloc (room for one when size is 0);
// std::bad_alloc when there is none.
template <class T>
malloc_array<T> allocate(std::size_t size) {
    malloc_array<T> array;
    array.data.reset(static_cast<T*>(std::malloc(std::max<std::size_t>(size, 1) * sizeof(T))));
    if (!array.data) throw std::bad_alloc();
    array.size = size;
    return array;
}

// The ids of a batch: every document's ids one after the other, and
// documents + 1 offsets: where each document's ids start, then the end;
// where asked for, each id's position (token_positions), aligned with ids.
struct batch_ids {
    malloc_array<symbol_id> ids;
    malloc_array<std::int64_t> offsets;
    malloc_array<std::int64_t> positions;
};

// Takes each chunk of a batch once its documents are all encoded, on the
// thread that encoded them: for work on the ids that is best done while they
// are fresh in that core's cache, in the batch's threads. It is told the
// number of chunks first; in a batch that succeeds, each is then taken once,
// in any order and on any thread. A batch that fails or is interrupted may
// leave chunks untaken, and may have taken chunks after the document that
// failed. What it throws is a failure after the chunk's last document: the
// batch throws it unless a document before failed, or it was interrupted.
class chunk_sink {
public:
    virtual ~chunk_sink() = default;
    virtual void chunks(std::size_t count) = 0;
    // Chunk `chunk`'s ids, and the number of ids of each of its documents.
    virtual void take(std::size_t chunk, std::span<const symbol_id> ids, std::span<const std::int64_t> counts) = 0;
};

// What a batch does besides encoding each document as the model would: the
// special tokens it looks for (none when null), the ids that start and end
// every document, whether it gives positions, the least bytes of a chunk,
// and what takes each chunk (none when null).
struct batch_options {
    const special_scan* specials = nullptr;
    std::optional<symbol_id> prepend;
    std::optional<symbol_id> append;
    bool positions = false;
    // Chunks of documents handed to a thread hold at least this many bytes
    // (or the rest of the batch).
    std::size_t chunk_bytes = std::size_t{1} << 14;
    chunk_sink* sink = nullptr;

    // The ids a document gets besides its text's.
    std::size_t extra_ids() const noexcept { return std::size_t{prepend.has_value()} + std::size_t{append.has_value()}; }
};

class batch_encoder {
public:
    // Below this many bytes a batch is not worth another thread.
    static constexpr std::size_t bytes_per_thread = std::size_t{1} << 16;

    // How often the calling thread asks whether to stop.
    static constexpr auto check_every = std::chrono::milliseconds(10);

    // A copy of model, with its tables complete, and the texts of its special
    // tokens, whose ids run from the vocab's size upward in order;
    // std::invalid_argument when the model is untrained (its vocab is empty)
    // or a special's text is empty or given twice or its id would pass 65,535.
    // It keeps its words in words, emptied first, or in a cache of its own.
    explicit batch_encoder(BPE model, std::vector<std::string> specials = {},
                           std::unique_ptr<shared_word_cache> words = nullptr);

    // Its word cache, for another encoder to reuse; this one encodes no more.
    std::unique_ptr<shared_word_cache> take_words() noexcept { return std::move(words_); }

    const BPE& model() const noexcept { return model_; }
    const std::vector<std::string>& specials() const noexcept { return specials_; }

    // The number of threads worth using on documents of total_bytes, at most
    // wanted: one per bytes_per_thread, at least one.
    static unsigned threads_for(std::size_t total_bytes, unsigned wanted) noexcept;

    // Encodes documents on at most threads threads (the calling thread is
    // one). interrupted is called on the calling thread every few
    // milliseconds, also within a long document; when it answers true every
    // thread stops and varnok::interrupted is thrown. With check_utf8, a
    // document that fails and is not UTF-8 is reported as not_utf8. The first
    // document that fails throws document_error and the batch gives nothing.
    // Several batches may run at once. The documents' bytes must not change
    // during the call: a word's ids are kept for later calls. options: see
    // batch_options; by default none.
    batch_ids encode(std::span<const std::string_view> documents, unsigned threads, bool check_utf8,
                     const std::function<bool()>& interrupted, const batch_options& options = {}) const;

    // Appends the ids of one text to out, on the calling thread; should_stop
    // as encode_text takes it.
    void encode_one(std::string_view text, std::vector<symbol_id>& out,
                    const std::function<bool()>* should_stop = nullptr) const;
    // The same, cut at the specials that specials finds: the ids of each
    // piece between them, each special's id in its place. A disallowed one
    // throws disallowed_special (the first in the text) before any piece is
    // encoded.
    void encode_one(std::string_view text, std::vector<symbol_id>& out, const special_scan& specials,
                    const std::function<bool()>* should_stop = nullptr) const;

    // Empties the word cache if it is full, so that it keeps words again;
    // no batch may run meanwhile.
    void make_room();
    // The words that the word cache keeps.
    std::size_t words_kept() const noexcept { return words_->size(); }

    // The text of ids: the tokens' texts joined, each space marker turned
    // back into a space, and each special token's text as it is (or nothing
    // for it, with skip_special); std::out_of_range for an id that names
    // neither a token of the vocab nor a special.
    std::string decode_text(std::span<const symbol_id> ids, bool skip_special = false) const;
    std::string decode_text(std::span<const std::int64_t> ids, bool skip_special = false) const;
    // The text of each document of ids, which offsets cut (one more than
    // the documents, rising, within ids), as decode_text gives it;
    // document_error for the first document with an id beyond the vocab,
    // std::invalid_argument for offsets out of order or beyond ids.
    template <class Id>
    std::vector<std::string> decode_batch(std::span<const Id> ids, std::span<const std::int64_t> offsets,
                                          bool skip_special = false) const;

private:
    // encode_one's two forms, with the calling thread's working memory.
    void encode_one(std::string_view text, std::vector<symbol_id>& out, encode_space& space,
                    const std::function<bool()>* should_stop) const;
    void encode_one(std::string_view text, std::vector<symbol_id>& out, const special_scan& specials,
                    encode_space& space, const std::function<bool()>* should_stop) const;
    // Appends the ids of one document to out, as options ask.
    void encode_document(std::string_view text, std::vector<symbol_id>& out, const batch_options& options,
                         encode_space& space, const std::function<bool()>* should_stop) const;

    BPE model_;
    std::vector<std::string> specials_;
    // Complete, so encoding only reads them (encoder_tables::complete); the
    // encoder's functions take them by reference as the model's own lazily
    // filled tables are.
    mutable encoder_tables tables_;
    token_positions positions_;
    std::unique_ptr<shared_word_cache> words_;
};

// The cores this process may run on, from its affinity mask; at least 1.
unsigned usable_cores() noexcept;

// The lines of data, each without its line end (LF or CR LF, or a CR that
// ends the data): a last line without a line end is a line too, and empty
// data has none. should_stop, where given, is asked every few thousand
// lines; when it answers true, varnok::interrupted is thrown.
std::vector<std::string_view> lines_of(std::string_view data, const std::function<bool()>& should_stop = {});

}  // namespace varnok
