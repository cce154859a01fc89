// A driver over the core for the batch encoder's threads, without Python:
// trains a 32,000-token model on a corpus, then encodes each text given in
// 1,000-byte documents (cut at character boundaries) on 1 and 2 threads, as
// a new encoder and warm (the same documents once more), and prints MB/s,
// the best of five rounds. Build and run from the checkout, after make
// cpp-test, in one line:
//   g++ -O2 -std=c++20 -I src -isystem /usr/include/utf8cpp bench/batch_threads.cpp
//     build/cpp/libvarnok_batch.a build/cpp/libvarnok_core.a -lpthread -o build/batch_threads
//   build/batch_threads CORPUS TEXT...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "batch/batch_encoder.hpp"

namespace {

std::string read(const char* path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

double seconds_of(auto work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s CORPUS TEXT...\n", argv[0]);
        return 2;
    }
    BPE model(32000);
    std::fclose(stdout);  // the trainer's progress lines
    model.train_fromfile(argv[1], 0);
    for (int t = 2; t < argc; ++t) {
        const std::string text = read(argv[t]);
        std::vector<std::string_view> documents;
        for (std::size_t i = 0; i < text.size();) {
            std::size_t j = std::min(text.size(), i + 1000);
            while (j < text.size() && (text[j] & 0xC0) == 0x80) ++j;
            documents.emplace_back(text.data() + i, j - i);
            i = j;
        }
        for (const unsigned threads : {1u, 2u}) {
            double new_best = 1e9, warm_best = 1e9;
            for (int round = 0; round < 5; ++round) {
                const varnok::batch_encoder encoder(model);
                new_best = std::min(new_best, seconds_of([&] { encoder.encode(documents, threads, false, {}); }));
                warm_best = std::min(warm_best, seconds_of([&] { encoder.encode(documents, threads, false, {}); }));
            }
            std::fprintf(stderr, "%s, %u thread%s: new %.1f MB/s, warm %.1f MB/s\n", argv[t], threads,
                         threads == 1 ? "" : "s", text.size() / 1e6 / new_best, text.size() / 1e6 / warm_best);
        }
    }
}
