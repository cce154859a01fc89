// Counting on several threads: the calling thread reads the pieces and
// queues them, up to a few per thread, for the counting threads, which take
// them in corpus order; a counted piece's storage goes back to the reader.
// After a failure, pieces later in the corpus are neither read nor counted,
// while the ones before it still are, so the failure kept is the first.
#include "batch/parallel_count.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "batch/batch_encoder.hpp"
#include "model/encoder.hpp"
#include "trainer/byte_words.hpp"
#include "trainer/word_ends.hpp"

namespace varnok {
namespace {

// How often the calling thread asks whether to stop.
constexpr auto check_every = batch_encoder::check_every;
// Pieces in flight per counting thread, beside the one it counts.
constexpr std::size_t queued_per_thread = 2;

constexpr std::size_t no_failure = std::numeric_limits<std::size_t>::max();

// What the reader and the counting threads share, under its mutex.
struct counting_run {
    std::mutex mutex;
    std::condition_variable queued;  // a piece was queued, or the run ends
    std::condition_variable freed;   // a piece's storage came back, or a thread ended
    std::deque<std::pair<std::size_t, corpus_piece>> queue;  // by index in the corpus
    std::vector<corpus_piece> spare;
    bool read_all = false;
    bool stop = false;
    unsigned running = 0;
    // The first failure in corpus order: the index of its piece, or for the
    // reading the number of pieces read before it.
    std::size_t failed_at = no_failure;
    std::exception_ptr failure;

    void fail(std::size_t at, std::exception_ptr error) {
        if (at >= failed_at) return;
        failed_at = at;
        failure = std::move(error);
    }
};

// A counting thread: pieces until none is left, then its table.
void count_pieces(counting_run& run, std::optional<word_table>& table) {
    byte_word_counter words;
    std::unique_lock lock(run.mutex);
    for (;;) {
        run.queued.wait(lock, [&] { return run.stop || run.read_all || !run.queue.empty(); });
        if (run.stop || run.queue.empty()) break;
        auto [at, piece] = std::move(run.queue.front());
        run.queue.pop_front();
        // A piece after a failure is not counted: the counter may be
        // broken, and the run fails anyway.
        if (at < run.failed_at) {
            lock.unlock();
            std::exception_ptr error;
            try {
                count_piece(words, piece);
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            if (error) run.fail(at, std::move(error));
        }
        run.spare.push_back(std::move(piece));
        run.freed.notify_one();
    }
    if (!run.stop && run.failed_at == no_failure) {
        lock.unlock();
        std::exception_ptr error;
        try {
            table = std::move(words).finish();
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        if (error) run.fail(no_failure - 1, std::move(error));
    }
    --run.running;
    run.freed.notify_one();
}

}  // namespace

void count_piece(byte_word_counter& words, const corpus_piece& piece) {
    const char* const begin = piece.bytes.data();
    const char* const end = begin + piece.size;
    bool marked = piece.marked;
    for (const char* word = begin;;) {
        const char* const stop = find_word_end(word, end);
        if (stop == end) {
            // Whitespace that ends the corpus makes a word of the marker alone.
            if (word != end || (marked && piece.last)) words.add(word, end, marked, end);
            break;
        }
        if (stop != word || marked) words.add(word, stop, marked, end);
        marked = *stop != '\0';
        word = stop + 1;
    }
    words.flush(end);
}

std::vector<word_table> count_in_parallel(corpus_pieces& pieces, unsigned threads,
                                          const std::function<bool()>& interrupted) {
    threads = std::max(threads, 1u);
    counting_run run;
    std::vector<std::optional<word_table>> tables(threads);
    std::vector<std::thread> counters;
    counters.reserve(threads);
    // Stops and joins the threads started so far.
    const auto stop_all = [&] {
        {
            std::lock_guard lock(run.mutex);
            run.stop = true;
        }
        run.queued.notify_all();
        for (std::thread& counter : counters) counter.join();
    };
    for (unsigned k = 0; k < threads; ++k) {
        {
            std::lock_guard lock(run.mutex);
            ++run.running;  // before the thread starts, which may end at once
        }
        try {
            counters.emplace_back([&run, &table = tables[k]] { count_pieces(run, table); });
        } catch (const std::system_error&) {
            {
                std::lock_guard lock(run.mutex);
                --run.running;
            }
            if (!counters.empty()) break;  // the threads started do the work
            throw;
        }
    }

    auto last_check = std::chrono::steady_clock::now();
    const auto should_stop = [&] {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_check < check_every) return false;
        last_check = now;
        return interrupted && interrupted();
    };
    const std::size_t in_flight = queued_per_thread * counters.size() + counters.size();
    std::size_t made = 0;
    std::size_t read = 0;
    try {
        for (;;) {
            corpus_piece piece;
            {
                std::unique_lock lock(run.mutex);
                while (run.spare.empty() && made == in_flight) {
                    run.freed.wait_for(lock, check_every);
                    lock.unlock();
                    if (should_stop()) throw varnok::interrupted();
                    lock.lock();
                }
                if (run.failed_at != no_failure) break;
                if (run.spare.empty()) {
                    ++made;
                } else {
                    piece = std::move(run.spare.back());
                    run.spare.pop_back();
                }
            }
            if (should_stop()) throw varnok::interrupted();
            std::exception_ptr error;
            bool more = false;
            try {
                more = pieces.next(piece);
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard lock(run.mutex);
            if (error) {
                run.fail(read, std::move(error));
                break;
            }
            if (!more) break;
            run.queue.emplace_back(read++, std::move(piece));
            run.queued.notify_one();
        }
        {
            std::lock_guard lock(run.mutex);
            run.read_all = true;
        }
        run.queued.notify_all();
        std::unique_lock lock(run.mutex);
        while (run.running > 0) {
            run.freed.wait_for(lock, check_every);
            lock.unlock();
            if (should_stop()) throw varnok::interrupted();
            lock.lock();
        }
    } catch (const varnok::interrupted&) {
        stop_all();
        throw;
    }
    for (std::thread& counter : counters) counter.join();
    if (run.failure) std::rethrow_exception(run.failure);
    std::vector<word_table> counted;
    for (std::optional<word_table>& table : tables)
        if (table) counted.push_back(std::move(*table));
    return counted;
}

}  // namespace varnok
