// The batch encoder: many documents encoded at once on several threads, into
// one array of ids and the offsets where each document's ids start. It holds
// a copy of a model, tables completed up front, which its threads only read,
// and one word cache that they share, kept between batches: a word is merged
// by one thread and then known to all. Threads are started for a batch and
// joined before it returns, so none is alive between calls (nothing to stop
// before a fork). No Python here: the caller's interruption check is a
// callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "batch/special_tokens.hpp"
#include "model/bpe.hpp"
#include "model/encoder_tables.hpp"
#include "model/types.hpp"
#include "model/shared_word_cache.hpp"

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

// The caller's interruption check answered yes; every thread has stopped.
class interrupted : public std::exception {
public:
    const char* what() const noexcept override { return "interrupted"; }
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

// The ids of a batch: every document's ids one after the other, and
// documents + 1 offsets: where each document's ids start, then the end.
struct batch_ids {
    malloc_array<symbol_id> ids;
    malloc_array<std::int64_t> offsets;
};

// What a batch does besides encoding each document as the model would: the
// special tokens it looks for (none when null), and the ids that start and
// end every document.
struct batch_options {
    const special_scan* specials = nullptr;
    std::optional<symbol_id> prepend;
    std::optional<symbol_id> append;

    // The ids a document gets besides its text's.
    std::size_t extra_ids() const noexcept { return std::size_t{prepend.has_value()} + std::size_t{append.has_value()}; }
};

class batch_encoder {
public:
    // Below this many bytes a batch is not worth another thread.
    static constexpr std::size_t bytes_per_thread = std::size_t{1} << 16;

    // A copy of model, with its tables complete, and the texts of its special
    // tokens, whose ids run from the vocab's size upward in order;
    // std::invalid_argument when the model is untrained (its vocab is empty)
    // or a special's text is empty or given twice or its id would pass 65,535.
    explicit batch_encoder(BPE model, std::vector<std::string> specials = {});

    const BPE& model() const noexcept { return model_; }
    const std::vector<std::string>& specials() const noexcept { return specials_; }

    // The number of threads worth using on documents of total_bytes, at most
    // wanted: one per bytes_per_thread, at least one.
    static unsigned threads_for(std::size_t total_bytes, unsigned wanted) noexcept;

    // Encodes documents on at most threads threads (the calling thread is
    // one). interrupted is called on the calling thread every few
    // milliseconds; when it answers true every thread stops and
    // varnok::interrupted is thrown. With check_utf8, a document that fails
    // and is not UTF-8 is reported as not_utf8. The first document that fails
    // throws document_error and the batch gives nothing. Several batches may
    // run at once. options: see batch_options; by default none.
    batch_ids encode(std::span<const std::string_view> documents, unsigned threads, bool check_utf8,
                     const std::function<bool()>& interrupted, const batch_options& options = {}) const;

    // Appends the ids of one text to out, on the calling thread.
    void encode_one(std::string_view text, std::vector<symbol_id>& out) const;
    // The same, cut at the specials that specials finds: the ids of each
    // piece between them, each special's id in its place. A disallowed one
    // throws disallowed_special (the first in the text) before any piece is
    // encoded.
    void encode_one(std::string_view text, std::vector<symbol_id>& out, const special_scan& specials) const;

    // Empties the word cache if it is full, so that it keeps words again;
    // no batch may run meanwhile.
    void make_room();

    // The text of ids: the tokens' texts joined, each space marker turned
    // back into a space, and each special token's text as it is (or nothing
    // for it, with skip_special); std::out_of_range for an id that names
    // neither a token of the vocab nor a special.
    std::string decode_text(std::span<const symbol_id> ids, bool skip_special = false) const;
    std::string decode_text(std::span<const std::int64_t> ids, bool skip_special = false) const;

private:
    // Appends the ids of one document to out, as options ask.
    void encode_document(std::string_view text, std::vector<symbol_id>& out, const batch_options& options) const;

    BPE model_;
    std::vector<std::string> specials_;
    // Complete, so encoding only reads them (encoder_tables::complete); the
    // encoder's functions take them by reference as the model's own lazily
    // filled tables are.
    mutable encoder_tables tables_;
    mutable shared_word_cache words_;
};

// The cores this process may run on, from its affinity mask; at least 1.
unsigned usable_cores() noexcept;

// The lines of data, each without its line end (LF or CR LF, or a CR that
// ends the data): a last line without a line end is a line too, and empty
// data has none.
std::vector<std::string_view> lines_of(std::string_view data);

}  // namespace varnok
