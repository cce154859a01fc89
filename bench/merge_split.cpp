// A driver over the core for the threaded trainer's split merge loop,
// without Python: counts a corpus once, then runs the merge loop on its
// words in turns, round after round, whole (every merge joined on the
// calling thread), with the large merges' joins collected apart but run on
// the calling thread, and split over 2 threads, each at several
// thresholds; prints the medians of wall and CPU time of the loop, the time
// spent in the split merges' joins, and checks that every run learnt the
// same merges. Build and run from the checkout, after make cpp-test:
//   g++ -O3 -std=c++20 -I src -isystem /usr/include/utf8cpp bench/merge_split.cpp
//     build/cpp/libvarnok_batch.a build/cpp/libvarnok_core.a -lpthread -o build/merge_split
//   build/merge_split CORPUS [VOCAB [ROUNDS]] >/dev/null
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "batch/corpus_pieces.hpp"
#include "batch/parallel_count.hpp"
#include "batch/parallel_train.hpp"
#include "batch/part_threads.hpp"
#include "trainer/alphabet.hpp"
#include "trainer/merge_loop.hpp"
#include "trainer/pair_index.hpp"
#include "trainer/symbol_chains.hpp"

using namespace varnok;

namespace {

double wall_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpu_now() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct variant {
    std::string name;
    work_split split;
    std::vector<double> wall, cpu, in_parts;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS [VOCAB [ROUNDS]]\n", argv[0]);
        return 2;
    }
    const int file = ::open(argv[1], O_RDONLY);
    if (file < 0) {
        std::perror(argv[1]);
        return 1;
    }
    const std::int32_t vocab_size = argc > 2 ? std::atoi(argv[2]) : 32000;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    corpus_pieces pieces({[file](char* data, std::size_t size) {
                             const ssize_t got = ::read(file, data, size);
                             if (got < 0) throw std::runtime_error("read failed");
                             return static_cast<std::size_t>(got);
                         }},
                         {}, corpus_piece_bytes);
    const word_table words = join_tables(count_in_parallel(pieces, 2, {}), 2);
    const std::vector<symbol_value> alphabet = collect_alphabet(words.symbols());
    const std::vector<symbol_id> symbol_to_id = number_alphabet(alphabet);
    const std::vector<std::string> spelled = spell_alphabet(alphabet);

    part_threads threads(2);
    std::vector<variant> variants;
    variants.push_back({"whole", {}, {}, {}, {}});
    for (const std::size_t threshold : {1024, 4096, 16384}) {
        work_split calling;
        calling.parts = 2;
        calling.run_parts = [](unsigned parts, const std::function<void(unsigned)>& part) {
            for (unsigned k = 0; k < parts; ++k) part(k);
        };
        calling.min_merge_places = threshold;
        variants.push_back({"calling thread, from " + std::to_string(threshold), calling, {}, {}, {}});
        work_split split = threads.split({});
        split.min_merge_places = threshold;
        variants.push_back({"2 threads, from " + std::to_string(threshold), split, {}, {}, {}});
    }

    merge_table first;
    for (int round = 0; round < rounds; ++round) {
        for (variant& v : variants) {
            symbol_chains chains = build_chains(words, symbol_to_id);
            pair_index index = build_pair_index(chains);
            double in_parts = 0;
            work_split split = v.split;
            if (split.run_parts) {
                split.run_parts = [&in_parts, run = v.split.run_parts](unsigned parts,
                                                                       const std::function<void(unsigned)>& part) {
                    const double start = wall_now();
                    run(parts, part);
                    in_parts += wall_now() - start;
                };
            }
            merge_table merge_rank;
            const double wall = wall_now();
            const double cpu = cpu_now();
            learn_merges(vocab_size, spelled, std::move(chains), std::move(index), merge_rank, split);
            v.wall.push_back(wall_now() - wall);
            v.cpu.push_back(cpu_now() - cpu);
            v.in_parts.push_back(in_parts);
            if (first.empty()) first = merge_rank;
            if (merge_rank != first) {
                std::fprintf(stderr, "%s learnt other merges\n", v.name.c_str());
                return 1;
            }
        }
    }
    std::fprintf(stderr, "merge loop, %d tokens, medians of %d rounds:\n", vocab_size, rounds);
    std::fprintf(stderr, "| merges | wall s | CPU s | split merges' joins, wall s |\n|---|---|---|---|\n");
    for (const variant& v : variants)
        std::fprintf(stderr, "| %s | %.3f | %.3f | %.3f |\n", v.name.c_str(), median(v.wall), median(v.cpu),
                     median(v.in_parts));
}
