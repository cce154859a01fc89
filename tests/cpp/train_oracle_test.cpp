// Compares the trainer with a deliberately plain one that recounts every
// pair before each merge, on random streams and on slices of real text.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <utf8.h>

#include "console_capture.hpp"
#include "model/bpe.hpp"
#include "symbol_stream_text.hpp"

using namespace varnok;

namespace {

struct plain_model {
    std::vector<std::string> vocab;
    std::unordered_map<std::uint32_t, std::uint32_t> merge_rank;
    std::unordered_map<std::string, std::uint32_t> token_to_id;
};

// Plain training: ids in ascending value order, words kept with their
// frequency; each merge recounts all pairs, takes the largest count (the
// smallest key on ties) and joins it left to right within every word.
plain_model plain_train(const std::vector<symbol_value>& stream, std::int32_t vocab_size) {
    std::map<symbol_value, symbol_id> ids;
    for (const symbol_value v : stream)
        if (v != 0) ids[v] = 0;
    plain_model model;
    for (auto& [value, id] : ids) {
        id = static_cast<symbol_id>(model.vocab.size());
        model.vocab.emplace_back();
        utf8::append(value, std::back_inserter(model.vocab.back()));
    }

    std::map<std::vector<symbol_id>, std::int64_t> distinct_words;
    std::vector<symbol_id> word;
    for (std::size_t i = 0; i <= stream.size(); ++i) {
        if (i == stream.size() || stream[i] == 0) {
            if (!word.empty()) ++distinct_words[word];
            word.clear();
        } else {
            word.push_back(ids[stream[i]]);
        }
    }
    std::vector<std::pair<std::vector<symbol_id>, std::int64_t>> words(distinct_words.begin(), distinct_words.end());

    while (model.vocab.size() < static_cast<std::size_t>(vocab_size)) {
        std::unordered_map<pair_key, std::int64_t> counts;
        for (const auto& [w, frequency] : words)
            for (std::size_t i = 0; i + 1 < w.size(); ++i) counts[make_pair_key(w[i], w[i + 1])] += frequency;
        if (counts.empty()) break;
        auto best = counts.begin();
        for (auto it = counts.begin(); it != counts.end(); ++it)
            if (it->second > best->second || (it->second == best->second && it->first < best->first)) best = it;

        const pair_key key = best->first;
        const auto merged = static_cast<symbol_id>(model.vocab.size());
        model.merge_rank[key] = static_cast<std::uint32_t>(model.merge_rank.size());
        model.vocab.push_back(model.vocab[left_of(key)] + model.vocab[right_of(key)]);
        for (auto& [w, frequency] : words) {
            std::size_t out = 0;
            for (std::size_t i = 0; i < w.size(); ++i, ++out) {
                if (i + 1 < w.size() && make_pair_key(w[i], w[i + 1]) == key) {
                    w[out] = merged;
                    ++i;
                } else {
                    w[out] = w[i];
                }
            }
            w.resize(out);
        }
    }
    for (std::size_t id = 0; id < model.vocab.size(); ++id)
        model.token_to_id[model.vocab[id]] = static_cast<std::uint32_t>(id);
    return model;
}

void expect_same_training(const std::vector<symbol_value>& stream, std::int32_t vocab_size, const std::string& what) {
    const plain_model expected = plain_train(stream, vocab_size);
    BPE model(vocab_size);
    std::vector<symbol_value> consumed = stream;
    const console_text text = capture_console([&] { model.train_fromstream(consumed); });
    EXPECT_EQ(model.vocab(), expected.vocab) << what;
    EXPECT_EQ(model.merge_rank(), expected.merge_rank) << what;
    EXPECT_EQ(model.token_to_id(), expected.token_to_id) << what;
    EXPECT_EQ(text.err, "") << what;
}

TEST(TrainOracle, RandomStreams) {
    std::mt19937 random(20240611);
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    for (int round = 0; round < 400; ++round) {
        // Few symbols give long runs of equal pairs and many ties.
        const int symbols = std::vector<int>{1, 2, 3, 5, 12, 40}[static_cast<std::size_t>(round % 6)];
        const int max_length = pick(1, 14);
        std::vector<symbol_value> stream;
        for (int words = pick(1, 80); words > 0; --words) {
            for (int length = pick(0, max_length); length > 0; --length)
                stream.push_back(static_cast<symbol_value>(0x100 + pick(0, symbols - 1) * 37));
            stream.push_back(0);
        }
        if (pick(0, 3) == 0) stream.pop_back();  // last word left open
        std::map<symbol_value, int> distinct;
        for (const symbol_value v : stream)
            if (v != 0) distinct[v] = 0;
        const auto vocab_size = static_cast<std::int32_t>(distinct.size()) + pick(0, 120);
        expect_same_training(stream, vocab_size, "round " + std::to_string(round));
    }
}

// A slice of a compressed corpus beside the project, cut back to whole
// UTF-8 characters.
std::string corpus_slice(const std::filesystem::path& file, std::size_t offset, std::size_t length) {
    const std::string command = "xz -dc '" + file.string() + "' | tail -c +" + std::to_string(offset + 1) +
                                " | head -c " + std::to_string(length);
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
        pclose(pipe);
    }
    text.erase(static_cast<std::size_t>(utf8::find_invalid(text.begin(), text.end()) - text.begin()));
    return text;
}

struct slice_case {
    const char* corpus;
    std::size_t offset;
    std::size_t length;
    std::int32_t vocab_size;
};

TEST(TrainOracle, RealTextSlices) {
    const std::filesystem::path corpora = std::filesystem::path(VARNOK_SHARED_DIR) / "corpora";
    const std::vector<slice_case> cases = {
        {"en.txt.xz", 0, 60000, 1500},
        {"en.txt.xz", 10000000, 60000, 1500},
        {"multi.txt.xz", 30000000, 40000, 1200},
    };
    int compared = 0;
    for (const slice_case& c : cases) {
        const std::filesystem::path file = corpora / c.corpus;
        if (!std::filesystem::exists(file)) continue;
        const std::string text = corpus_slice(file, c.offset, c.length);
        if (text.size() < c.length / 2) GTEST_SKIP() << "could not decompress " << file << " with xz";
        expect_same_training(text_to_stream(text), c.vocab_size,
                             std::string(c.corpus) + " at " + std::to_string(c.offset));
        ++compared;
    }
    if (compared == 0) GTEST_SKIP() << "no corpus in " << corpora << ": real-text comparison not run";
}

}  // namespace
