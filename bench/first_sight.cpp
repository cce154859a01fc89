// A driver over the core, for comparing two builds of the encoder on words
// met for the first time, without Python in between. It trains a model on
// TRAIN (the trainer is deterministic, so two builds get the same model), then
// for each TEXT prints, in CPU time, the best of RUNS runs:
//   ns per distinct word: each distinct word of the text encoded on its own,
//     by a model copied afresh before each run (so every word is new to it);
//   MB/s of a new model, in one call and in 1,000-character calls;
//   MB/s of a warm model (one that has encoded the text before), in
//     1,000-character calls;
//   the first 1,000-character call after an assignment, in ms;
//   a digest of every id, which two builds must print alike.
// Build and run: make bench-first-sight (bench/first_sight.sh).
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "model/bpe.hpp"

namespace {

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <class Work>
double best_of(int runs, Work work) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) best = std::min(best, work());
    return best;
}

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// The text cut into pieces of `chars` characters (code points).
std::vector<std::string_view> pieces(std::string_view text, std::size_t chars) {
    std::vector<std::string_view> out;
    std::size_t start = 0, count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count++ == chars) {
            out.push_back(text.substr(start, i - start));
            start = i;
            count = 1;
        }
    }
    out.push_back(text.substr(start));
    return out;
}

// The distinct words of the text, each from a space up to the next, in the
// order of their first occurrence.
std::vector<std::string_view> distinct_words(std::string_view text) {
    std::unordered_set<std::string_view> seen;
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 1; i <= text.size(); ++i)
        if (i == text.size() || text[i] == ' ') {
            const std::string_view word = text.substr(start, i - start);
            if (seen.insert(word).second) out.push_back(word);
            start = i;
        }
    return out;
}

std::uint64_t digest(std::uint64_t hash, const std::vector<varnok::symbol_id>& ids) {
    for (const auto id : ids) hash = (hash ^ id) * 0x100000001B3ULL;
    return (hash ^ 0xFFFF) * 0x100000001B3ULL;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s TRAIN VOCAB RUNS TEXT...\n", argv[0]);
        return 2;
    }
    BPE model(std::stoi(argv[2]));
    // The trainer's progress lines go to /dev/null.
    const int out = dup(1);
    dup2(open("/dev/null", O_WRONLY), 1);
    model.train_fromfile(argv[1], 0);
    std::fflush(stdout);
    dup2(out, 1);
    const int runs = std::stoi(argv[3]);
    for (int t = 4; t < argc; ++t) {
        const std::string text = read_file(argv[t]);
        const double mb = static_cast<double>(text.size()) / 1e6;
        const auto words = distinct_words(text);
        const auto calls = pieces(text, 1000);
        std::uint64_t hash = 0xCBF29CE484222325ULL;

        const double per_word = best_of(runs, [&] {
            BPE fresh = model;
            const double start = cpu_seconds();
            for (const auto word : words) hash = digest(hash, fresh.encode(word));
            return cpu_seconds() - start;
        });
        const double one_call = best_of(runs, [&] {
            BPE fresh = model;
            const double start = cpu_seconds();
            hash = digest(hash, fresh.encode(text));
            return cpu_seconds() - start;
        });
        const double in_calls = best_of(runs, [&] {
            BPE fresh = model;
            const double start = cpu_seconds();
            for (const auto call : calls) hash = digest(hash, fresh.encode(call));
            return cpu_seconds() - start;
        });
        BPE warm = model;
        for (const auto call : calls) warm.encode(call);
        const double warm_calls = best_of(runs, [&] {
            const double start = cpu_seconds();
            for (const auto call : calls) hash = digest(hash, warm.encode(call));
            return cpu_seconds() - start;
        });
        const double first_call = best_of(runs, [&] {
            BPE fresh = model;
            fresh.set_merge_rank(model.merge_rank());
            const double start = cpu_seconds();
            hash = digest(hash, fresh.encode(calls.front()));
            return cpu_seconds() - start;
        });
        std::printf("%s\t%zu words\t%.0f ns/word\t%.1f MB/s one call\t%.1f MB/s calls\t%.1f MB/s warm calls\t"
                    "%.2f ms first call\tdigest %016llx\n",
                    argv[t], words.size(), 1e9 * per_word / static_cast<double>(words.size()), mb / one_call,
                    mb / in_calls, mb / warm_calls, 1e3 * first_call, static_cast<unsigned long long>(hash));
        std::fflush(stdout);
    }
}
