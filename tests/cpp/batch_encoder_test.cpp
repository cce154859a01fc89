// The batch encoder against BPE::encode on several threads: the same ids on
// random documents of random learnt models, the first failing document in
// order, bytes that are not UTF-8, interruption, lines, decode_text. Run
// under ThreadSanitizer by make tsan.
#include "batch/batch_encoder.hpp"
#include "batch/id_lines.hpp"
#include "batch/padded_rows.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <utf8.h>

#include "model/bpe.hpp"

using namespace varnok;

namespace {

const std::string marker = "\xC4\xA0";  // U+0120

BPE model_of(std::vector<std::string> vocab, const std::vector<std::pair<pair_key, std::uint32_t>>& merges) {
    BPE model(100);
    BPE::token_table token_to_id;
    // A token's id is its index in vocab. The table is filled before the next line moves vocab
    // away; after that the strings could no longer be read here.
    for (std::size_t i = 0; i < vocab.size(); ++i) token_to_id[vocab[i]] = static_cast<std::uint32_t>(i);
    model.set_vocab(std::move(vocab));
    model.set_token_to_id(std::move(token_to_id));
    model.set_merge_rank(BPE::merge_table(merges.begin(), merges.end()));
    return model;
}

// a, b, U+0120, ab, U+0120 ab
BPE words_model() { return model_of({"a", "b", marker, "ab", marker + "ab"}, {{make_pair_key(0, 1), 0}, {make_pair_key(2, 3), 1}}); }

// Cuts the flat id array back into one vector per document. Document i owns the ids from
// offsets[i] up to offsets[i + 1], so there is one offset more than documents, and two equal
// offsets give an empty document.
std::vector<std::vector<symbol_id>> split(const batch_ids& result) {
    std::vector<std::vector<symbol_id>> documents;
    for (std::size_t i = 0; i + 1 < result.offsets.size; ++i)
        documents.emplace_back(result.ids.data.get() + result.offsets.data.get()[i],
                               result.ids.data.get() + result.offsets.data.get()[i + 1]);
    return documents;
}

// Random documents of a, b, c, spaces and U+00E9, about total bytes in all.
std::vector<std::string> random_documents(std::mt19937& rng, std::size_t total) {
    const std::vector<std::string> pieces = {"a", "b", "c", " ", " ", "\xC3\xA9"};
    std::vector<std::string> documents;
    for (std::size_t size = 0; size < total;) {
        std::string document;
        // A length of 0 may be drawn, so empty documents occur among the others. They add nothing
        // to size, and the loop goes on until total is reached.
        for (std::size_t n = std::uniform_int_distribution<std::size_t>(0, 200)(rng); n > 0; --n)
            document += pieces[rng() % pieces.size()];
        size += document.size();
        documents.push_back(std::move(document));
    }
    return documents;
}

// A model learnt from a random text of the same alphabet.
BPE learnt_model(std::mt19937& rng, std::int32_t vocab_size) {
    std::string text;
    for (const std::string& document : random_documents(rng, 20000)) text += document + "\n";
    std::vector<symbol_value> stream;
    for (auto it = text.begin(); it != text.end();) {
        const auto value = static_cast<symbol_value>(utf8::next(it, text.end()));
        // A space or line feed ends the word before it and opens the next one with the marker, so
        // "a b" becomes a, 0, 0x0120, b, 0 once the closing zero is added.
        if (value == ' ' || value == '\n') {
            stream.push_back(0);
            stream.push_back(0x0120);
        } else {
            stream.push_back(value);
        }
    }
    stream.push_back(0);
    BPE model(vocab_size);
    model.train_fromstream(stream);
    return model;
}

}  // namespace

TEST(BatchEncoder, SameIdsAsEncodeOnAnyNumberOfThreads) {
    std::mt19937 rng(7);
    // The text has five distinct symbols (a, b, c, the marker and U+00E9), so a size of 10 leaves
    // room for at most five learnt tokens, while 400 allows long chains of merges.
    for (const std::int32_t vocab_size : {10, 60, 400}) {
        const BPE model = learnt_model(rng, vocab_size);
        const batch_encoder encoder(model);
        const std::vector<std::string> texts = random_documents(rng, 600'000);
        // The views point into texts, which must stay unchanged and alive until the last encode
        // below has returned.
        const std::vector<std::string_view> documents(texts.begin(), texts.end());
        std::vector<std::vector<symbol_id>> expected;
        for (const std::string& text : texts) expected.push_back(text.empty() ? std::vector<symbol_id>{} : model.encode(text));
        for (const unsigned threads : {1u, 2u, 4u})
            for (const std::size_t chunk_bytes : {batch_options{}.chunk_bytes, std::size_t{1}}) {
                // Made anew for each pair of thread count and chunk size, so the first round
                // cannot draw on words kept by an earlier combination.
                const batch_encoder fresh(model);
                batch_options options;
                options.chunk_bytes = chunk_bytes;
                for (int round = 0; round < 2; ++round)  // a new cache, then a warm one
                    EXPECT_EQ(split(fresh.encode(documents, threads, false, {}, options)), expected)
                        << vocab_size << " tokens, " << threads << " threads, chunks of " << chunk_bytes;
            }
        // Two batches at once, on two threads each, share the cache.
        std::vector<std::vector<symbol_id>> other;
        std::thread beside([&] { other = split(encoder.encode(documents, 2, false, {})); });
        EXPECT_EQ(split(encoder.encode(documents, 2, false, {})), expected);
        // The other thread writes the vector named other, so it may be read only after this join.
        beside.join();
        EXPECT_EQ(other, expected);
    }
}

TEST(BatchEncoder, TheFirstFailingDocumentInOrderIsReported) {
    // (a, b) merges into "ab", which token_to_id lacks.
    BPE model = words_model();
    BPE::token_table token_to_id = model.token_to_id();
    token_to_id.erase("ab");
    model.set_token_to_id(std::move(token_to_id));
    const batch_encoder encoder(model);
    // "b b a" encodes without error under this model: no a is followed by b within a word, so the
    // missing "ab" is never looked up. The three documents changed below are thus the ones that
    // fail.
    std::vector<std::string_view> documents(200'000, "b b a");
    documents[150'000] = "ab";
    // These bytes are well-formed UTF-8 for U+1D800; its low 16 bits are 0xD800, which is a
    // surrogate.
    documents[190'000] = "\xF0\x9D\xA0\x80";  // folds to a surrogate
    documents[199'000] = "\xC3";
    for (const unsigned threads : {1u, 2u, 3u}) {
        try {
            encoder.encode(documents, threads, true, {});
            ADD_FAILURE() << "no error";
        } catch (const document_error& error) {
            // With several threads a later bad document may be met first; the lowest index must
            // still win, whatever the thread count.
            EXPECT_EQ(error.index, 150'000u);
            EXPECT_EQ(error.reason, document_error::kind::encode);
            EXPECT_STREQ(error.what(), "document 150000: invalid unordered_map<K, T> key");
        }
    }
    // With the two earlier failures replaced, the cut-off sequence in document 199000 is the first
    // one left, and its reason changes from encode to not_utf8.
    documents[150'000] = documents[190'000] = "b";
    try {
        encoder.encode(documents, 2, true, {});
        ADD_FAILURE() << "no error";
    } catch (const document_error& error) {
        EXPECT_EQ(error.reason, document_error::kind::not_utf8);
        EXPECT_STREQ(error.what(), "document 199000: not UTF-8 at byte 0");
    }
}

TEST(BatchEncoder, StopsEveryThreadWhenInterrupted) {
    const batch_encoder encoder(words_model());
    const std::vector<std::string_view> documents(2'000'000, "ab ab ba");
    std::atomic<int> asked{0};
    EXPECT_THROW(encoder.encode(documents, 2, false, [&] { return ++asked == 2; }), interrupted);
    // The count must stay at 2: once the callback has answered true, no thread may ask it again.
    EXPECT_EQ(asked, 2);
    // Lines are asked about as they are found.
    const std::string data(1 << 20, '\n');
    int lines_asked = 0;
    EXPECT_THROW(lines_of(data, [&] { return ++lines_asked == 3; }), interrupted);
    EXPECT_EQ(lines_asked, 3);
}

TEST(BatchEncoder, StopsWithinALongDocumentAndKeepsOnlyWholeWords) {
    // Word by word, and merged whole where the model has no space marker.
    BPE no_marker = model_of({"a", "b", "ab"}, {{make_pair_key(0, 1), 0}});
    for (const BPE& model : {words_model(), no_marker}) {
        const batch_encoder encoder(model);
        std::string text;
        // The pattern mixes two words and gives over 300,000 bytes in a single document, long
        // enough for the stop callback to be asked three times within it.
        for (int i = 0; i < 100'000; ++i) text += i % 7 == 0 ? "ab b " : "ab ";
        int asked = 0;
        const std::function<bool()> third = [&] { return ++asked == 3; };
        std::vector<symbol_id> ids;
        EXPECT_THROW(encoder.encode_one(text, ids, &third), interrupted);
        EXPECT_EQ(asked, 3);
        // The stopped call may have left ids behind, so they are dropped before the full result is
        // compared.
        ids.clear();
        // The same encoder is used again on purpose: a word cut short by the stop and kept in the
        // cache would make these ids differ from those of the model.
        encoder.encode_one(text, ids);
        EXPECT_EQ(ids, model.encode(text));
    }
}

TEST(BatchEncoder, AWordCacheHandedOnIsEmptiedFirst) {
    batch_encoder first(words_model());
    std::vector<symbol_id> ids;
    first.encode_one(" ab", ids);
    // The word starts as ids 2, 0, 1; rank 0 joins (0, 1) into 3, then rank 1 joins (2, 3) into 4.
    EXPECT_EQ(ids, std::vector<symbol_id>{4});
    EXPECT_EQ(first.words_kept(), 1u);
    // Here " ab" has no merge.
    const BPE other = model_of({"a", "b", marker}, {});
    // If the handed-on words were not emptied, " ab" would still be answered with 4, an id that
    // the three-token vocabulary of other does not have.
    const batch_encoder second(other, {}, first.take_words());
    EXPECT_EQ(second.words_kept(), 0u);
    ids.clear();
    second.encode_one(" ab", ids);
    EXPECT_EQ(ids, (std::vector<symbol_id>{2, 0, 1}));
}

TEST(BatchEncoder, ThreadsForSmallBatchesAndUntrainedModels) {
    EXPECT_EQ(batch_encoder::threads_for(0, 8), 1u);
    // The count grows by one for each bytes_per_thread of input: three times that amount gives 3
    // of the 8 threads on offer, while a hundred times is capped at the 2 offered on the next
    // line. An empty batch still gets one.
    EXPECT_EQ(batch_encoder::threads_for(3 * batch_encoder::bytes_per_thread, 8), 3u);
    EXPECT_EQ(batch_encoder::threads_for(100 * batch_encoder::bytes_per_thread, 2), 2u);
    EXPECT_THROW(batch_encoder(BPE(10)), std::invalid_argument);
    EXPECT_GE(usable_cores(), 1u);
}

TEST(BatchEncoder, LinesAndDecodedText) {
    // A line feed ends a line and opens no further one, so "\n" is one empty line and "" none. One
    // carriage return is dropped at a line's end, also at the end of the data; with "\r\r" the
    // first stays.
    const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> cases = {
        {"", {}}, {"\n", {""}}, {"a\r\nb", {"a", "b"}}, {"a\n\nb\n", {"a", "", "b"}}, {"a\r", {"a"}}, {"a\r\r", {"a\r"}}, {"\r\n\r\n", {"", ""}},
    };
    for (const auto& [data, lines] : cases) EXPECT_EQ(lines_of(data), lines) << data;
    const batch_encoder encoder(words_model());
    const std::vector<symbol_id> ids = {0, 4, 2, 1};
    // The marker is turned back into a space: "a", " ab", " " and "b" join to "a ab b".
    EXPECT_EQ(encoder.decode_text(ids), "a ab b");
    // The vocabulary has ids 0 to 4, so 5 is the first one out of range.
    const std::vector<std::int64_t> beyond = {0, 5};
    EXPECT_THROW(encoder.decode_text(beyond), std::out_of_range);
}

TEST(BatchEncoder, FixedLengthRows) {
    // Documents [3, 4, 2], [], [1]; rows of 4 ids.
    const std::vector<symbol_id> ids = {3, 4, 2, 1};
    const std::vector<std::int64_t> offsets = {0, 3, 3, 4};
    struct row_case {
        row_shape shape;
        std::vector<std::int64_t> rows;
        std::vector<std::int64_t> mask;
    };
    // The shape's values are the row length, the side to cut, an optional first id, an optional
    // last id and the padding id. Those two ids take up places: with length 3, 7 and 8, one place
    // is left, so [3, 4, 2] becomes 7, 3, 8 and the empty document 7, 8, 9. Cutting left keeps a
    // document's last ids. The mask is 1 for the added ids too and 0 for padding.
    const std::vector<row_case> cases = {
        {{4, false, {}, {}, 9}, {3, 4, 2, 9, 9, 9, 9, 9, 1, 9, 9, 9}, {1, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
        {{2, false, {}, {}, 9}, {3, 4, 9, 9, 1, 9}, {1, 1, 0, 0, 1, 0}},
        {{2, true, {}, {}, 9}, {4, 2, 9, 9, 1, 9}, {1, 1, 0, 0, 1, 0}},
        {{3, false, 7, 8, 9}, {7, 3, 8, 7, 8, 9, 7, 1, 8}, {1, 1, 1, 1, 1, 0, 1, 1, 1}},
        {{3, true, {}, 8, 9}, {4, 2, 8, 8, 9, 9, 1, 8, 9}, {1, 1, 1, 1, 0, 0, 1, 1, 0}},
        {{1, false, 7, {}, 9}, {7, 7, 7}, {1, 1, 1}},
    };
    for (const row_case& c : cases) {
        // fill_rows gets bare pointers, so both buffers must have their full size, documents times
        // row length, before the call.
        std::vector<std::int64_t> rows(c.rows.size()), mask(c.rows.size());
        fill_rows(std::span(ids), std::span(offsets), c.shape, rows.data(), mask.data());
        EXPECT_EQ(rows, c.rows) << c.shape.length << (c.shape.cut_left ? " left" : " right");
        EXPECT_EQ(mask, c.mask);
    }
    // A row of one place cannot hold both the first id 7 and the last id 8, so the shape is
    // refused.
    std::vector<std::uint16_t> rows(3), mask(3);
    EXPECT_THROW(fill_rows(std::span(ids), std::span(offsets), {1, false, 7, 8, 9}, rows.data(), mask.data()),
                 std::invalid_argument);
    // The end offset 5 lies past the four ids and must be refused, not read.
    const std::vector<std::int64_t> beyond = {0, 5};
    EXPECT_THROW(fill_rows(std::span(ids), std::span(beyond), {1, false, {}, {}, 9}, rows.data(), mask.data()),
                 std::invalid_argument);
}

TEST(BatchEncoder, ASinksFailureIsAfterItsChunkInOrder) {
    // Ids 3 ("ab") and 4 (U+0120 "ab") have no text; each document is a
    // chunk of its own. A long first document, whose chunk ends last, then
    // short ones on which the sink fails at once: the first document's
    // failure, or the first id without text, is the one reported. A failure
    // on the last chunk alone is reported too.
    const std::string long_word(200'000, 'a');
    auto long_then_short = [](std::string first) {
        std::vector<std::string> documents(2000, " ab");
        documents.insert(documents.begin(), std::move(first));
        return documents;
    };
    struct case_ {
        std::vector<std::string> documents;
        std::string error;
    };
    // In the second case the long word's final a and b merge into id 3, while the short documents
    // yield id 4. A report of id 4 there would mean that a later chunk's failure had overtaken the
    // first one.
    const std::vector<case_> cases = {
        {long_then_short(long_word + "\xFF"), "document 0: not UTF-8 at byte 200000"},
        {long_then_short(long_word + "b"), "token id 3 has no text"},
        {{"a", "b", " ab"}, "token id 4 has no text"},
    };
    const std::vector<std::string> table = {"a", "b", "_"};
    for (const case_& c : cases) {
        const std::vector<std::string_view> documents(c.documents.begin(), c.documents.end());
        for (const unsigned threads : {1u, 2u, 3u}) {
            id_lines lines(table);
            batch_options options;
            options.chunk_bytes = 1;
            options.sink = &lines;
            try {
                batch_encoder(words_model()).encode(documents, threads, true, {}, options);
                ADD_FAILURE() << "no failure: " << c.error << ", " << threads << " threads";
            } catch (const std::exception& failure) {
                EXPECT_EQ(failure.what(), c.error) << threads << " threads";
            }
        }
    }
}

TEST(BatchEncoder, IdLinesAreMadeAsTheChunksAreOnAnyNumberOfThreads) {
    std::mt19937 rng(3);
    const BPE model = learnt_model(rng, 60);
    const std::vector<std::string> texts = random_documents(rng, 300'000);
    const std::vector<std::string_view> documents(texts.begin(), texts.end());
    std::vector<std::string> table;
    // Ids divisible by three get an empty text, which still takes its place in the line: ids 1, 3,
    // 2 give "1", two spaces and "2".
    for (std::size_t id = 0; id < model.vocab().size(); ++id) table.push_back(id % 3 == 0 ? "" : std::to_string(id));
    std::string expected;
    for (const std::string& text : texts) {
        const std::vector<symbol_id> ids = text.empty() ? std::vector<symbol_id>{} : model.encode(text);
        for (std::size_t i = 0; i < ids.size(); ++i) expected += (i == 0 ? "" : " ") + table[ids[i]];
        expected += '\n';
    }
    for (const unsigned threads : {1u, 2u, 3u})
        for (const std::size_t chunk_bytes : {batch_options{}.chunk_bytes, std::size_t{1}}) {
            const batch_encoder encoder(model);
            id_lines lines(table);
            batch_options options;
            options.chunk_bytes = chunk_bytes;
            options.sink = &lines;
            encoder.encode(documents, threads, false, {}, options);
            // The sink reports its full size once encode has returned, and write fills a buffer of
            // just that size.
            std::string written(lines.size(), '\0');
            lines.write(written.data());
            EXPECT_EQ(written, expected) << threads << " threads, chunks of " << chunk_bytes;
        }
    // An id beyond the table (the last token, which the text holds) ends
    // the batch.
    ASSERT_NE(expected.find(table.back()), std::string::npos);
    table.pop_back();
    id_lines short_of_one(table);
    batch_options options;
    options.sink = &short_of_one;
    // The sink's exception reaches the caller with its own type; it is not wrapped in a
    // document_error.
    EXPECT_THROW(batch_encoder(model).encode(documents, 2, false, {}, options), std::out_of_range);
}
