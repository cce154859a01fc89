// The trainer on several threads against the module's train_fromfile on the
// same bytes (the sources joined by a line break, each separator written as
// one): the same model, refusals and first failure, on random and real text,
// with pieces and reads of every size, so that words, characters and
// separators fall across every edge, on one to three threads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <random>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <utf8.h>

#include "batch/batch_encoder.hpp"
#include "batch/corpus_pieces.hpp"
#include "batch/parallel_count.hpp"
#include "batch/parallel_train.hpp"
#include "console_capture.hpp"
#include "corpus_slices.hpp"
#include "model/bpe.hpp"
#include "trainer/corpus_loader.hpp"

using namespace varnok;
namespace fs = std::filesystem;

namespace {

// A source that hands out text at most step bytes per call.
corpus_source source_of(std::string text, std::size_t step) {
    return [text = std::move(text), step, at = std::size_t{0}](char* data, std::size_t size) mutable {
        const std::size_t n = std::min({size, step, text.size() - at});
        std::copy_n(text.data() + at, n, data);
        at += n;
        return n;
    };
}

// The text with each separator written as a line break: at each place the
// longest separator that starts there, scanning from the left.
std::string replaced(const std::string& text, std::vector<std::string> separators) {
    std::sort(separators.begin(), separators.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const auto found = std::find_if(separators.begin(), separators.end(),
                                        [&](const std::string& s) { return text.compare(at, s.size(), s) == 0; });
        if (found != separators.end()) {
            out += '\n';
            at += found->size();
        } else {
            out += text[at++];
        }
    }
    return out;
}

// What a run gave: the model, or its exception's type and message.
struct outcome {
    BPE model{0};
    std::string error;
    std::string err;  // standard error
};

template <class Train>
outcome run(Train&& train) {
    outcome result;
    try {
        result.err = capture_console([&] { result.model = train(); }).err;
    } catch (const std::exception& e) {
        result.error = std::string(typeid(e).name()) + ": " + e.what();
    }
    return result;
}

outcome module_run(const std::string& text, std::int32_t vocab_size) {
    const fs::path file = fs::temp_directory_path() / ("varnok_parallel_" + std::to_string(::getpid()));
    std::ofstream(file, std::ios::binary) << text;
    outcome result = run([&] {
        BPE model(vocab_size);
        model.train_fromfile(file.string(), 0);
        return model;
    });
    fs::remove(file);
    return result;
}

struct setup {
    std::size_t piece_bytes;
    std::size_t step;  // the most bytes a source gives at once
    unsigned threads;
    // From how many places a merge is split over the threads: 1 splits
    // every merge on 2 and 3 threads.
    std::size_t min_merge_places = 1;
};

outcome threaded_run(const std::vector<std::string>& texts, const std::vector<std::string>& separators,
                     std::int32_t vocab_size, const setup& how) {
    return run([&] {
        std::vector<corpus_source> sources;
        for (const std::string& text : texts) sources.push_back(source_of(text, how.step));
        corpus_pieces pieces(std::move(sources), separators, how.piece_bytes);
        return train_in_parallel(vocab_size, pieces, how.threads, {}, how.min_merge_places);
    });
}

std::string joined(const std::vector<std::string>& texts) {
    std::string text;
    for (std::size_t i = 0; i < texts.size(); ++i) text += (i > 0 ? "\n" : "") + texts[i];
    return text;
}

void expect_same(const outcome& actual, const outcome& expected, const std::string& what) {
    EXPECT_EQ(actual.error, expected.error) << what;
    EXPECT_EQ(actual.err, expected.err) << what;
    EXPECT_EQ(actual.model.vocab_size, expected.model.vocab_size) << what;
    EXPECT_EQ(actual.model.vocab(), expected.model.vocab()) << what;
    EXPECT_EQ(actual.model.merge_rank(), expected.model.merge_rank()) << what;
    EXPECT_EQ(actual.model.token_to_id(), expected.model.token_to_id()) << what;
}

// Checks the texts, joined, on every setup against the module.
void expect_as_module(const std::vector<std::string>& texts, const std::vector<std::string>& separators,
                      std::int32_t vocab_size, const std::vector<setup>& setups, const std::string& what) {
    const outcome expected = module_run(replaced(joined(texts), separators), vocab_size);
    for (const setup& how : setups)
        expect_same(threaded_run(texts, separators, vocab_size, how), expected,
                    what + " in pieces of " + std::to_string(how.piece_bytes) + ", reads of " +
                        std::to_string(how.step) + ", on " + std::to_string(how.threads) +
                        " threads, merges split from " + std::to_string(how.min_merge_places) + " places");
}

std::vector<setup> small_setups() {
    std::vector<setup> setups;
    for (const std::size_t piece : {1, 2, 3, 5, 8, 13, 64})
        for (const std::size_t step : {1, 4, 7, 1 << 20})
            for (const unsigned threads : {1u, 2u, 3u}) setups.push_back({piece, step, threads});
    return setups;
}

// Random text from pieces that stress the rules: whitespace of every kind
// and runs of it, NUL, multi-byte characters, U+10020 (whose low 16 bits are
// a space), the marker's own character, and words long and short.
std::string random_text(std::mt19937& random, int parts, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> pool = {"a", "b", "ab", "ba", "aaa", "abab", " ", "  ", "\t", "\n", "\r\n",
                                     std::string(1, '\0'), "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80",
                                     "\xF0\x90\x80\xA0", "\xC4\xA0", "abcdefghijklmnopqrstu", "x"};
    pool.insert(pool.end(), extra.begin(), extra.end());
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
    std::string text;
    for (int i = 0; i < parts; ++i) text += pool[pick(random)];
    return text;
}

TEST(ParallelTrain, RandomTextsAsModule) {
    std::mt19937 random(36);
    for (int round = 0; round < 12; ++round) {
        const std::string text = random_text(random, 10 + round * 6);
        for (const std::int32_t vocab_size : {3, 12, 40})
            expect_as_module({text}, {}, vocab_size, small_setups(), "round " + std::to_string(round));
    }
}

// The joined tables hold the words that the module's loader counts, with
// the same counts (also the marker alone that whitespace at the end makes).
TEST(ParallelTrain, CountsAsLoader) {
    const auto counts_of = [](const word_table& table) {
        std::map<std::vector<symbol_value>, std::uint64_t> counts;
        for (std::size_t i = 0; i < table.size(); ++i) {
            const auto word = table.word(i);
            counts[{word.begin(), word.end()}] += table.count(i);
        }
        return counts;
    };
    std::mt19937 random(3600);
    for (int round = 0; round < 20; ++round) {
        const std::string text = random_text(random, 5 + round * 4);
        std::istringstream file(text);
        word_table loaded;
        capture_console([&] { loaded = load_word_table(file); });
        const auto expected = counts_of(loaded);
        for (const setup& how : small_setups()) {
            corpus_pieces pieces({source_of(text, how.step)}, {}, how.piece_bytes);
            EXPECT_EQ(counts_of(join_tables(count_in_parallel(pieces, how.threads, {}), how.threads)), expected)
                << "round " << round << " in pieces of " << how.piece_bytes << " on " << how.threads << " threads";
        }
    }
}

// Every place of a text is once the edge of a read and of a piece.
TEST(ParallelTrain, WordsCutAtEveryEdge) {
    const std::string text = "ab abab\tba  \xE4\xB8\xAD\xE4\xB8\xAD ab\r\nabc\xF0\x9F\x98\x80" "ab ab ";
    std::vector<setup> setups;
    for (std::size_t edge = 1; edge <= text.size(); ++edge)
        for (const unsigned threads : {1u, 3u}) setups.push_back({edge, edge, threads});
    expect_as_module({text}, {}, 30, setups, "text");
}

TEST(ParallelTrain, SeparatorsAcrossEdges) {
    // Overlapping separators: one a prefix of another, one inside another,
    // one that a word's end and the next word's start can spell.
    const std::vector<std::string> separators = {"<s>", "<sep>", "</s>", "s>", "b a", "\xE4\xB8\xAD"};
    std::mt19937 random(3636);
    for (int round = 0; round < 8; ++round) {
        const std::string text = random_text(random, 30, {"<s>", "<sep>", "</s>", "<se", "<", ">", "s"});
        expect_as_module({text}, separators, 25, small_setups(), "round " + std::to_string(round));
    }
    // A separator that spans two sources takes their line break with it.
    expect_as_module({"ab<", "s>ab a", "b"}, {"<\ns>", "a\nb"}, 20, small_setups(), "across sources");
}

TEST(ParallelTrain, SourcesJoinedByALineBreak) {
    const std::vector<std::vector<std::string>> cases = {
        {"ab ab", "ba"},       {"ab\n", "ab"},   {"", "ab", ""}, {"ab ", " ab"},
        {"", ""},              {"abab"},         {"a b\n"},      {"\xE4\xB8", "\xAD"},
    };
    for (const auto& texts : cases) expect_as_module(texts, {}, 20, small_setups(), "\"" + joined(texts) + "\"");
}

TEST(ParallelTrain, RefusalsAsModule) {
    // More characters than the vocabulary holds; a size beyond 16 bits; no character.
    for (const std::int32_t vocab_size : {1, 70000})
        expect_as_module({"ab cd"}, {}, vocab_size, small_setups(), "vocab size " + std::to_string(vocab_size));
    expect_as_module({" \n\t"}, {}, 10, small_setups(), "whitespace only");
    expect_as_module({"<s>"}, {"<s>"}, 10, small_setups(), "a separator only");
}

// The first fault in corpus order, whatever the threads: each text holds a
// second, different fault after its first.
TEST(ParallelTrain, FirstFaultAsModule) {
    const std::vector<std::string> texts = {
        "ab \xC3\x41 cd \xED\xA0\x80 ef",      // not UTF-8, then no code point
        "ab \xED\xA0\x80 cd \xC3\x41",         // the other way round
        "ab cd \xF4\x90\x80\x80 \xFF",         // beyond U+10FFFF
        "ab cd ef gh ij kl mn op \xC3",        // cut short at the end
        "ab \xF0\x9D\xA0\x80 cd",              // U+1D800: no 16-bit symbol
        "ab\xE4 cd \xFF",                      // cut short before a space
    };
    for (const std::string& text : texts) expect_as_module({text}, {}, 20, small_setups(), "\"" + text + "\"");
    // A fault and a read that fails after it.
    const outcome expected = module_run("ab \xFF cd", 20);
    for (const unsigned threads : {1u, 2u, 3u}) {
        const outcome actual = run([&] {
            std::vector<corpus_source> sources = {source_of("ab \xFF cd", 2), [](char*, std::size_t) -> std::size_t {
                                                      throw std::runtime_error("read failed");
                                                  }};
            corpus_pieces pieces(std::move(sources), {}, 1);
            return train_in_parallel(20, pieces, threads, {});
        });
        EXPECT_EQ(actual.error, expected.error) << threads;
    }
}

TEST(ParallelTrain, ReadFailuresAndBadArguments) {
    for (const unsigned threads : {1u, 3u}) {
        const outcome failed = run([&] {
            std::vector<corpus_source> sources = {source_of("ab cd ", 1), [](char*, std::size_t) -> std::size_t {
                                                      throw std::runtime_error("read failed");
                                                  }};
            corpus_pieces pieces(std::move(sources), {}, 2);
            return train_in_parallel(20, pieces, threads, {});
        });
        EXPECT_EQ(failed.error, std::string(typeid(std::runtime_error).name()) + ": read failed");
    }
    EXPECT_THROW(corpus_pieces({}, {""}, 16), std::invalid_argument);
    EXPECT_THROW(corpus_pieces({}, {}, 0), std::invalid_argument);
}

// An endless corpus stops every thread soon after the check says so.
TEST(ParallelTrain, InterruptionStopsEveryThread) {
    for (const unsigned threads : {1u, 2u, 3u}) {
        const corpus_source endless = [](char* data, std::size_t size) {
            for (std::size_t i = 0; i < size; ++i) data[i] = "ab cd\n"[i % 6];
            return size;
        };
        corpus_pieces pieces({endless}, {}, 1 << 16);
        const auto start = std::chrono::steady_clock::now();
        const auto after_a_while = [&] {
            return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(100);
        };
        EXPECT_THROW(train_in_parallel(100, pieces, threads, after_a_while), varnok::interrupted);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << threads;
    }
}

TEST(ParallelTrain, RealTextSlicesAsModule) {
    struct slice {
        const char* corpus;
        std::size_t offset;
        std::size_t length;
    };
    const std::vector<slice> slices = {{"en.txt.xz", 0, 400000}, {"multi.txt.xz", 30000000, 300000}};
    int compared = 0;
    for (const slice& s : slices) {
        const fs::path file = corpora_folder() / s.corpus;
        if (!fs::exists(file)) continue;
        const std::string text = corpus_slice(file, s.offset, s.length);
        if (text.size() < s.length / 2) GTEST_SKIP() << "could not decompress " << file << " with xz";
        // Two texts, so that the join is met too.
        const std::vector<std::string> texts = {text.substr(0, text.size() / 3), text.substr(text.size() / 3)};
        expect_as_module(texts, {}, 2000,
                         {{1 << 12, 1 << 20, 1},
                          {1 << 12, 1000, 2},
                          {1 << 14, 1 << 20, 3},
                          {1 << 20, 1 << 20, 2, work_split{}.min_merge_places},
                          {1 << 20, 1 << 20, 3, 64}},
                         s.corpus);
        ++compared;
    }
    if (compared == 0)
        GTEST_SKIP() << "no corpus in " << corpora_folder() << " (set VARNOK_CORPORA to its folder): real text not compared";
}

}  // namespace
