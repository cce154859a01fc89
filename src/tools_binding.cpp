// The native module varnok_tools._encoder: the batch encoder as the class
// Encoder, which varnok_tools.Encoder wraps. It converts and forwards: texts
// are read as UTF-8 (an ASCII str in place, any other converted into the
// call's own memory), held by a reference each while the interpreter lock is
// released; ids come back as NumPy arrays that own the encoder's output, or
// as lists made from one int object per id.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/unordered_map.h>
#include <nanobind/stl/vector.h>

#include "batch/batch_encoder.hpp"
#include "batch/corpus_pieces.hpp"
#include "batch/id_lines.hpp"
#include "batch/padded_rows.hpp"
#include "batch/parallel_train.hpp"
#include "trainer/progress_bar.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using ids_array = nb::ndarray<nb::numpy, std::uint16_t, nb::ndim<1>>;
using offsets_array = nb::ndarray<nb::numpy, std::int64_t, nb::ndim<1>>;
using ids_input = nb::ndarray<const std::uint16_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using offsets_input = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// The Python exception type that the module raises for what.
PyObject* type_of(const std::exception_ptr& what) {
    try {
        std::rethrow_exception(what);
    } catch (const std::bad_alloc&) {
        return PyExc_MemoryError;
    } catch (const std::out_of_range&) {
        return PyExc_IndexError;
    } catch (const std::overflow_error&) {
        return PyExc_OverflowError;
    } catch (const std::domain_error&) {
        return PyExc_ValueError;
    } catch (const std::invalid_argument&) {
        return PyExc_ValueError;
    } catch (const std::length_error&) {
        return PyExc_ValueError;
    } catch (const std::range_error&) {
        return PyExc_ValueError;
    } catch (...) {
        return PyExc_RuntimeError;
    }
}

// Raises type with message and, for a document of a batch, its index as the
// exception's attribute index.
[[noreturn]] void raise(PyObject* type, const std::string& message, std::optional<std::size_t> index = std::nullopt) {
    nb::object error = nb::steal(PyObject_CallOneArg(type, nb::str(message.c_str()).ptr()));
    if (!error.is_valid()) throw nb::python_error();
    if (index) nb::setattr(error, "index", nb::int_(*index));
    PyErr_SetObject(type, error.ptr());
    throw nb::python_error();
}

// What a document holding a disallowed special's text raises: the token, where,
// and the two ways to choose.
std::string disallowed_message(const varnok::disallowed_special& error) {
    const nb::str token(error.text.data(), error.text.size());
    const std::string shown = nb::repr(token).c_str();
    return "holds the special token " + shown + " at byte " + std::to_string(error.byte) +
           ", which is disallowed: pass allowed_special={" + shown +
           "} (or \"all\") to encode it as its id, or disallowed_special=() to encode it as text";
}

std::string what_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const varnok::disallowed_special& e) {
        return disallowed_message(e);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// What a call does with each special token, from uses (a byte each: see
// varnok::special_use); nothing for None, which looks for none.
std::optional<varnok::special_scan> scan_of(const varnok::batch_encoder& core, const std::optional<nb::bytes>& uses) {
    if (!uses) return std::nullopt;
    const auto* data = static_cast<const std::uint8_t*>(uses->data());
    std::vector<varnok::special_use> each(uses->size());
    for (std::size_t i = 0; i < each.size(); ++i) {
        if (data[i] > 2) throw nb::value_error("a special token's use is 0, 1 or 2");
        each[i] = static_cast<varnok::special_use>(data[i]);
    }
    return varnok::special_scan(core.specials(), each);
}

// The options of a batch: the scan, and the ids of prepend and append, each
// a special token's id (checked by varnok_tools.Encoder, which gives them).
varnok::batch_options options_of(const varnok::batch_encoder& core, const std::optional<varnok::special_scan>& scan,
                                 std::optional<long long> prepend, std::optional<long long> append) {
    auto special_id = [&](std::optional<long long> id) -> std::optional<varnok::symbol_id> {
        if (!id) return std::nullopt;
        const std::size_t first = core.model().vocab().size();
        if (std::cmp_less(*id, first) || std::cmp_greater_equal(*id, first + core.specials().size()))
            throw nb::value_error("prepend and append take a special token's id");
        return static_cast<varnok::symbol_id>(*id);
    };
    varnok::batch_options options;
    options.specials = scan ? &*scan : nullptr;
    options.prepend = special_id(prepend);
    options.append = special_id(append);
    return options;
}

// The interpreter lock and the interpreter's exit. Once the interpreter
// finalizes, Python ends a thread that takes the lock back on the spot
// (pthread_exit), and that unwinding aborts the process where it meets a C++
// frame that may not throw. A thread inside a call takes the lock back at
// the call's end and to check for signals, and Python code that it runs
// (a collection of cycles when it makes Python objects) may let the lock go
// and take it back. So every call is counted (in_call), and the thread that
// runs the exit handlers (exit_begins, registered with atexit at import; they
// run before Python finalizes) raises `exiting` and, with the lock released,
// waits until every counted thread has left its call or parked: from then
// on, any other thread that starts a call, takes the lock back within one or
// asks whether to stop parks instead, holding nothing, until the process
// ends.
std::atomic<bool> exiting{false};
std::atomic<std::thread::id> exiting_thread{};
std::atomic<unsigned> in_calls{0};
std::atomic<unsigned> parked{0};
// The thread that Python runs signal handlers on, the only one that checks
// for signals: elsewhere the check would only run a collection.
std::atomic<unsigned long> main_thread{0};
// Raised in a child after fork: a batch that another thread of the parent
// was running is not running in the child.
std::atomic<unsigned> forks{0};

bool on_main_thread() noexcept { return PyThread_get_thread_ident() == main_thread.load(); }

bool must_park() noexcept { return exiting.load() && exiting_thread.load() != std::this_thread::get_id(); }

// Waits for the process's end; the lock is not held.
[[noreturn]] void park() noexcept {
    parked.fetch_add(1);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// A call in progress on this thread, from its start to its end; the lock is
// held at both.
class in_call {
public:
    in_call() noexcept {
        in_calls.fetch_add(1);
        if (must_park()) {
            PyEval_SaveThread();
            park();
        }
    }
    ~in_call() { in_calls.fetch_sub(1); }
    in_call(const in_call&) = delete;
    in_call& operator=(const in_call&) = delete;
};

void take_back(PyThreadState* state) noexcept {
    if (must_park()) park();
    PyEval_RestoreThread(state);
}

void exit_begins() {
    exiting_thread.store(std::this_thread::get_id());
    exiting.store(true);
    nb::gil_scoped_release unlocked;
    while (in_calls.load() != parked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void after_fork_in_child() noexcept {
    in_calls.store(0);
    parked.store(0);
    main_thread.store(PyThread_get_thread_ident());
    forks.fetch_add(1);
}

// The lock released by the calling thread for the life of this object.
class lock_released {
public:
    lock_released() noexcept : state_(PyEval_SaveThread()) {}
    ~lock_released() { take_back(state_); }
    lock_released(const lock_released&) = delete;
    lock_released& operator=(const lock_released&) = delete;

    // What f gives, called with the lock taken back.
    template <class F>
    auto held(F&& f) {
        take_back(state_);
        struct release_again {
            PyThreadState*& state;
            ~release_again() { state = PyEval_SaveThread(); }
        } again{state_};
        return f();
    }

    // Whether a signal's handler raised, checked with the lock taken back on
    // the main thread.
    bool signalled() noexcept {
        if (!on_main_thread()) {
            if (must_park()) park();
            return false;
        }
        take_back(state_);
        const bool raised = PyErr_CheckSignals() != 0;
        state_ = PyEval_SaveThread();
        return raised;
    }

private:
    PyThreadState* state_;
};

// Whether to stop, for work that asks now and then with the lock released:
// the signals are checked every check_every.
class stop_asker {
public:
    explicit stop_asker(lock_released& unlocked) : unlocked_(unlocked) {}
    bool operator()() {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_check_ < varnok::batch_encoder::check_every) return false;
        last_check_ = now;
        return unlocked_.signalled();
    }

private:
    lock_released& unlocked_;
    std::chrono::steady_clock::time_point last_check_ = std::chrono::steady_clock::now();
};

// The threads a call asks for: every usable core by default.
unsigned threads_wanted(std::optional<long long> threads) {
    if (threads && *threads < 1) throw nb::value_error("threads must be at least 1");
    return static_cast<unsigned>(std::min<long long>(threads.value_or(varnok::usable_cores()), 1 << 16));
}

// Raises what a signal's handler raised, if one did; with the lock held.
void check_signals() {
    if (!on_main_thread()) {
        if (must_park()) {
            PyEval_SaveThread();
            park();
        }
        return;
    }
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

// Work between two checks for signals while the lock is held: bytes
// converted, ids put in lists.
constexpr std::size_t check_every_units = std::size_t{1} << 20;

// The texts of a batch: a view of each one's UTF-8 and a reference that keeps
// its str alive. A text that has none (not a str, or a str with a lone
// surrogate) ends the views; its error is raised if no text before it fails.
struct texts {
    std::vector<nb::object> held;
    std::vector<std::string_view> views;
    // The UTF-8 of the texts that are not ASCII, freed with the call.
    std::vector<std::unique_ptr<char[]>> copies;
    PyObject* error_type = nullptr;
    std::string error;
    std::size_t error_index = 0;
};

// The codec's message for a str that UTF-8 cannot encode.
std::string reason_not_utf8(PyObject* text) {
    if (PyUnicode_AsUTF8AndSize(text, nullptr) != nullptr) return "not UTF-8";  // not reached: the str has a surrogate
    nb::python_error cause;
    return nb::str(cause.value()).c_str();
}

// Writes the UTF-8 of count characters at out, advancing it; false at a
// surrogate, which UTF-8 cannot encode.
template <class Unit>
bool put_utf8(const Unit* characters, std::size_t count, char*& out) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t c = characters[i];
        if (c < 0x80) {
            *out++ = static_cast<char>(c);
        } else if (c < 0x800) {
            *out++ = static_cast<char>(0xC0 | c >> 6);
            *out++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            if (c >= 0xD800 && c < 0xE000) return false;
            *out++ = static_cast<char>(0xE0 | c >> 12);
            *out++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
            *out++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *out++ = static_cast<char>(0xF0 | c >> 18);
            *out++ = static_cast<char>(0x80 | (c >> 12 & 0x3F));
            *out++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
            *out++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return true;
}

// Converts texts to UTF-8 and keeps them. An ASCII str is its own UTF-8, and
// a str whose UTF-8 Python keeps already is read there; any other is
// converted here, in pieces, into memory that the call frees: the UTF-8 that
// Python would make would stay with the str for its life.
// Signals are checked every check_every_units bytes, also within a long str.
class converter {
public:
    // The UTF-8 of text, a str; nothing for a str that UTF-8 cannot encode,
    // with the codec's message in reason.
    std::optional<std::string_view> utf8_of(PyObject* text, std::vector<std::unique_ptr<char[]>>& copies,
                                            std::string& reason) {
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(text) != 0) throw nb::python_error();  // a str made by the old C interface
#endif
        const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
        if (PyUnicode_IS_ASCII(text)) {
            due(length);
            return std::string_view(static_cast<const char*>(PyUnicode_DATA(text)), length);
        }
        // UTF-8 that Python made and keeps already costs nothing more.
        const auto* compact = reinterpret_cast<const PyCompactUnicodeObject*>(text);
        if (compact->utf8 != nullptr) {
            due(length);
            return std::string_view(compact->utf8, static_cast<std::size_t>(compact->utf8_length));
        }
        const int kind = PyUnicode_KIND(text);
        // At most 2, 3 and 4 bytes a character of 1, 2 and 4 bytes.
        const std::size_t most = kind == PyUnicode_1BYTE_KIND ? 2 : kind == PyUnicode_2BYTE_KIND ? 3 : 4;
        auto& copy = copies.emplace_back(new char[length * most]);
        char* out = copy.get();
        for (std::size_t from = 0; from < length; from += check_every_units) {
            const std::size_t count = std::min(check_every_units, length - from);
            const bool ok = kind == PyUnicode_1BYTE_KIND   ? put_utf8(PyUnicode_1BYTE_DATA(text) + from, count, out)
                            : kind == PyUnicode_2BYTE_KIND ? put_utf8(PyUnicode_2BYTE_DATA(text) + from, count, out)
                                                           : put_utf8(PyUnicode_4BYTE_DATA(text) + from, count, out);
            if (!ok) {
                copies.pop_back();
                reason = reason_not_utf8(text);
                return std::nullopt;
            }
            due(count);
        }
        return std::string_view(copy.get(), static_cast<std::size_t>(out - copy.get()));
    }

private:
    // Counts units of work (a text counts one more), checking for signals
    // when they add up.
    void due(std::size_t units) {
        since_check_ += units + 1;
        if (since_check_ < check_every_units) return;
        since_check_ = 0;
        check_signals();
    }

    std::size_t since_check_ = 0;
};

texts texts_of(nb::handle sequence) {
    if (PyUnicode_Check(sequence.ptr()) || PyBytes_Check(sequence.ptr()))
        throw nb::type_error("texts must be a sequence of str, not a single text");
    nb::object items = nb::steal(PySequence_Fast(sequence.ptr(), "texts must be a sequence of str"));
    if (!items.is_valid()) throw nb::python_error();
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject** const item = PySequence_Fast_ITEMS(items.ptr());
    texts out;
    out.held.reserve(static_cast<std::size_t>(count));
    out.views.reserve(static_cast<std::size_t>(count));
    converter convert;
    for (Py_ssize_t i = 0; i < count; ++i) {
        std::string reason;
        std::optional<std::string_view> utf8;
        if (!PyUnicode_Check(item[i])) {
            out.error_type = PyExc_TypeError;
            reason = std::string("expected str, got ") + Py_TYPE(item[i])->tp_name;
        } else if (!(utf8 = convert.utf8_of(item[i], out.copies, reason))) {
            out.error_type = PyExc_ValueError;
        }
        if (out.error_type != nullptr) {
            out.error = "document " + std::to_string(i) + ": " + reason;
            out.error_index = static_cast<std::size_t>(i);
            break;
        }
        out.held.push_back(nb::borrow(item[i]));
        out.views.push_back(*utf8);
    }
    return out;
}

// The texts of ids, as `varnok encode` writes them.
class id_texts {
public:
    explicit id_texts(std::vector<std::string> table) : table_(std::move(table)) {}
    std::span<const std::string> table() const noexcept { return table_; }

private:
    std::vector<std::string> table_;
};

class encoder {
public:
    encoder(std::vector<std::string> vocab, BPE::merge_table merge_rank, BPE::token_table token_to_id,
            std::vector<std::string> specials)
        : core_(model_of(std::move(vocab), std::move(merge_rank), std::move(token_to_id)), std::move(specials)) {}

    // The model's tables and the special tokens' texts, from which pickle
    // makes the encoder again.
    nb::tuple tables() const {
        const in_call call;
        return nb::make_tuple(core_.model().vocab(), core_.model().merge_rank(), core_.model().token_to_id(),
                              core_.specials());
    }

    nb::list encode(nb::handle text, const std::optional<nb::bytes>& uses) {
        const in_call call;
        const std::optional<varnok::special_scan> scan = scan_of(core_, uses);
        if (!PyUnicode_Check(text.ptr())) throw nb::type_error("text must be a str");
        std::vector<std::unique_ptr<char[]>> copies;
        std::string reason;
        const std::optional<std::string_view> utf8 = converter().utf8_of(text.ptr(), copies, reason);
        if (!utf8) throw nb::value_error(reason.c_str());
        const running batch(*this);
        std::vector<varnok::symbol_id> ids;
        std::exception_ptr error;
        {
            lock_released unlocked;
            const std::function<bool()> should_stop = stop_asker(unlocked);
            try {
                if (scan)
                    core_.encode_one(*utf8, ids, *scan, &should_stop);
                else
                    core_.encode_one(*utf8, ids, &should_stop);
            } catch (...) {
                error = std::current_exception();
            }
        }
        if (error) raise_failure(error);
        return list_of(ids.data(), ids.size());
    }

    nb::list encode_batch(nb::handle sequence, std::optional<long long> threads, const std::optional<nb::bytes>& uses,
                          std::optional<long long> prepend, std::optional<long long> append) {
        const in_call call;
        const std::optional<varnok::special_scan> scan = scan_of(core_, uses);
        const varnok::batch_ids result = encode_texts(sequence, threads, options_of(core_, scan, prepend, append));
        const std::size_t count = result.offsets.size - 1;
        nb::list lists = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(count)));
        if (!lists.is_valid()) throw nb::python_error();
        const std::int64_t* offsets = result.offsets.data.get();
        // Lists of ints are made with the lock held, and a large batch's take
        // seconds: signals are checked as they are made.
        std::size_t since_check = 0;
        for (std::size_t i = 0; i < count; ++i) {
            since_check += static_cast<std::size_t>(offsets[i + 1] - offsets[i]) + 1;
            if (since_check >= check_every_units) {
                since_check = 0;
                check_signals();
            }
            const auto from = static_cast<std::size_t>(offsets[i]);
            nb::list ids = list_of(result.ids.data.get() + from, static_cast<std::size_t>(offsets[i + 1]) - from);
            PyList_SET_ITEM(lists.ptr(), static_cast<Py_ssize_t>(i), ids.release().ptr());
        }
        return lists;
    }

    nb::tuple encode_arrays(nb::handle sequence, std::optional<long long> threads, const std::optional<nb::bytes>& uses,
                            std::optional<long long> prepend, std::optional<long long> append) {
        const in_call call;
        const std::optional<varnok::special_scan> scan = scan_of(core_, uses);
        return arrays_of(encode_texts(sequence, threads, options_of(core_, scan, prepend, append)));
    }

    nb::tuple encode_positions(nb::handle sequence, std::optional<long long> threads,
                               const std::optional<nb::bytes>& uses, std::optional<long long> prepend,
                               std::optional<long long> append) {
        const in_call call;
        const std::optional<varnok::special_scan> scan = scan_of(core_, uses);
        varnok::batch_options options = options_of(core_, scan, prepend, append);
        options.positions = true;
        varnok::batch_ids result = encode_texts(sequence, threads, options);
        return nb::make_tuple(array_of(result.ids), array_of(result.offsets), array_of(result.positions));
    }

    nb::tuple encode_lines(nb::handle data, std::optional<long long> threads, const std::optional<nb::bytes>& uses,
                           std::optional<long long> prepend, std::optional<long long> append) {
        const in_call call;
        const std::optional<varnok::special_scan> scan = scan_of(core_, uses);
        return arrays_of(lines_batch(data, threads, options_of(core_, scan, prepend, append)));
    }

    // The ids of data's lines as text lines, each id as texts gives it (what
    // `varnok encode` writes), made on the threads as the ids are, without an
    // array; and the number of lines.
    nb::tuple encode_lines_text(nb::handle data, std::optional<long long> threads, const std::optional<nb::bytes>& uses,
                                const id_texts& texts) {
        const in_call call;
        const std::optional<varnok::special_scan> scan = scan_of(core_, uses);
        varnok::id_lines lines(texts.table());
        varnok::batch_options options = options_of(core_, scan, std::nullopt, std::nullopt);
        options.sink = &lines;
        const std::size_t count = lines_batch(data, threads, options).offsets.size - 1;
        nb::bytes out = nb::steal<nb::bytes>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(lines.size())));
        if (!out.is_valid()) throw nb::python_error();
        {
            lock_released unlocked;
            lines.write(PyBytes_AS_STRING(out.ptr()));
        }
        return nb::make_tuple(out, count);
    }

    // The text of each document that offsets cut ids into, built with the
    // lock released. The offsets are copied first: what the threads read
    // must not change once checked.
    template <class Id>
    nb::list decode_batch(std::span<const Id> ids, std::span<const std::int64_t> offsets, bool skip_special) const {
        const in_call call;
        const std::vector<std::int64_t> cuts(offsets.begin(), offsets.end());
        std::vector<std::string> decoded;
        std::exception_ptr error;
        {
            lock_released unlocked;
            try {
                decoded = core_.decode_batch(ids, std::span(cuts), skip_special);
            } catch (...) {
                error = std::current_exception();
            }
        }
        if (error) raise_failure(error);
        nb::list texts = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(decoded.size())));
        if (!texts.is_valid()) throw nb::python_error();
        for (std::size_t i = 0; i < decoded.size(); ++i) {
            PyObject* text = PyUnicode_DecodeUTF8(decoded[i].data(), static_cast<Py_ssize_t>(decoded[i].size()), nullptr);
            if (text == nullptr) throw nb::python_error();
            PyList_SET_ITEM(texts.ptr(), static_cast<Py_ssize_t>(i), text);
            std::string().swap(decoded[i]);
        }
        return texts;
    }

    nb::list decode_lists(const std::vector<std::vector<std::int64_t>>& lists, bool skip_special) const {
        std::vector<std::int64_t> ids;
        std::vector<std::int64_t> offsets{0};
        for (const std::vector<std::int64_t>& list : lists) {
            ids.insert(ids.end(), list.begin(), list.end());
            offsets.push_back(static_cast<std::int64_t>(ids.size()));
        }
        return decode_batch(std::span<const std::int64_t>(ids), std::span<const std::int64_t>(offsets), skip_special);
    }

    // Fixed-length rows of ids and their masks, as arrays of bits-bit ints
    // (16, 32 or 64), from the arrays of encode_arrays.
    static nb::tuple pad_rows(ids_input ids, offsets_input offsets, std::size_t length, bool cut_left,
                              std::optional<varnok::symbol_id> prepend, std::optional<varnok::symbol_id> append,
                              varnok::symbol_id pad, int bits) {
        const in_call call;
        const varnok::row_shape shape{length, cut_left, prepend, append, pad};
        const std::span<const varnok::symbol_id> id_span(ids.data(), ids.size());
        const std::vector<std::int64_t> cuts(offsets.data(), offsets.data() + offsets.size());
        switch (bits) {
            case 16: return rows_of<std::uint16_t>(id_span, cuts, shape);
            case 32: return rows_of<std::int32_t>(id_span, cuts, shape);
            case 64: return rows_of<std::int64_t>(id_span, cuts, shape);
            default: throw nb::value_error("bits must be 16, 32 or 64");
        }
    }

    // The words that the word cache keeps now.
    std::size_t words_kept() const noexcept { return core_.words_kept(); }

    // ids: 16-bit ids, or any ints (each checked).
    template <class Id>
    nb::str decode_text(std::span<const Id> ids, bool skip_special) const {
        const in_call call;
        const std::string text = core_.decode_text(ids, skip_special);
        return nb::str(text.data(), text.size());
    }

private:
    static BPE model_of(std::vector<std::string> vocab, BPE::merge_table merge_rank, BPE::token_table token_to_id) {
        BPE model(static_cast<std::int32_t>(vocab.size()));
        model.set_vocab(std::move(vocab));
        model.set_merge_rank(std::move(merge_rank));
        model.set_token_to_id(std::move(token_to_id));
        return model;
    }

    // A batch in progress: the word cache is emptied when full only while
    // none runs. Counted while the interpreter lock is held, which keeps the
    // count right across threads. A child after fork runs none of the
    // batches that the parent's other threads were running: the count of an
    // earlier generation of forks is dropped. The count is raised only once
    // the cache has room, as emptying it may fail.
    struct running {
        explicit running(encoder& owner) : owner_(owner) {
            if (owner_.forks_ != forks.load()) {
                owner_.batches_ = 0;
                owner_.forks_ = forks.load();
            }
            if (owner_.batches_ == 0) owner_.core_.make_room();
            ++owner_.batches_;
        }
        ~running() { --owner_.batches_; }
        running(const running&) = delete;
        running& operator=(const running&) = delete;

    private:
        encoder& owner_;
    };

    // The batch of the lines of data, a buffer.
    varnok::batch_ids lines_batch(nb::handle data, std::optional<long long> threads,
                                  const varnok::batch_options& options) {
        Py_buffer buffer;
        if (PyObject_GetBuffer(data.ptr(), &buffer, PyBUF_SIMPLE) != 0) throw nb::python_error();
        const std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> held(&buffer, PyBuffer_Release);
        std::string_view bytes(static_cast<const char*>(buffer.buf), static_cast<std::size_t>(buffer.len));
        // Only a bytes object, or a memoryview of one, cannot change during
        // the call. Any other buffer is read from a copy: the word cache
        // keeps each word's ids for later calls, and ids worked out from
        // bytes that changed under the key read before would be wrong for
        // every later caller.
        PyObject* const base = PyMemoryView_Check(data.ptr()) ? PyMemoryView_GET_BASE(data.ptr()) : data.ptr();
        const bool immutable = base != nullptr && PyBytes_CheckExact(base);
        std::unique_ptr<char[]> copy;
        std::vector<std::string_view> lines;
        bool stopped = false;
        {
            lock_released unlocked;
            if (!immutable) {
                copy.reset(new char[std::max<std::size_t>(bytes.size(), 1)]);
                std::memcpy(copy.get(), bytes.data(), bytes.size());
                bytes = std::string_view(copy.get(), bytes.size());
            }
            try {
                lines = varnok::lines_of(bytes, stop_asker(unlocked));
            } catch (const varnok::interrupted&) {
                stopped = true;
            }
        }
        if (stopped) throw nb::python_error();  // what the signal's handler raised
        return encode_views(lines, threads, true, "line ", 1, options);
    }

    varnok::batch_ids encode_texts(nb::handle sequence, std::optional<long long> threads,
                                   const varnok::batch_options& options) {
        const texts batch = texts_of(sequence);
        varnok::batch_ids result = encode_views(batch.views, threads, false, "document ", 0, options);
        if (batch.error_type != nullptr) raise(batch.error_type, batch.error, batch.error_index);
        return result;
    }

    // The batch of views on the threads asked for; a failure names the
    // document as unit followed by its index plus first.
    varnok::batch_ids encode_views(std::span<const std::string_view> views, std::optional<long long> threads,
                                   bool check_utf8, const char* unit, std::size_t first,
                                   const varnok::batch_options& options) {
        const unsigned wanted = threads_wanted(threads);
        std::size_t total = 0;
        for (const std::string_view view : views) total += view.size();
        const running batch(*this);
        varnok::batch_ids result;
        std::exception_ptr error;
        {
            lock_released unlocked;
            try {
                result = core_.encode(views, varnok::batch_encoder::threads_for(total, wanted), check_utf8,
                                      [&unlocked] { return unlocked.signalled(); }, options);
            } catch (...) {
                error = std::current_exception();
            }
        }
        if (error) raise_failure(error, unit, first);
        return result;
    }

    // Raises error, from work done with the lock released, as Python's; the
    // document of a document_error is named as unit followed by its index
    // plus first.
    [[noreturn]] static void raise_failure(const std::exception_ptr& error, const char* unit = "document ",
                                           std::size_t first = 0) {
        try {
            std::rethrow_exception(error);
        } catch (const varnok::interrupted&) {
            throw nb::python_error();  // what the signal's handler raised
        } catch (const varnok::document_error& failed) {
            const std::string at = unit + std::to_string(failed.index + first) + ": ";
            if (failed.reason == varnok::document_error::kind::not_utf8)
                raise(PyExc_ValueError, at + "not UTF-8 at byte " + std::to_string(failed.byte), failed.index);
            raise(type_of(failed.cause), at + what_of(failed.cause), failed.index);
        } catch (...) {
            raise(type_of(error), what_of(error));
        }
    }

    nb::list list_of(const varnok::symbol_id* ids, std::size_t count) {
        nb::list list = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(count)));
        if (!list.is_valid()) throw nb::python_error();
        if (ints_.empty()) ints_.resize(varnok::symbol_space);  // an assigned model's ids may pass its vocab
        for (std::size_t i = 0; i < count; ++i) {
            if (i % check_every_units == check_every_units - 1) check_signals();  // a long text's list takes a while
            nb::object& object = ints_[ids[i]];
            if (!object.is_valid()) object = nb::int_(ids[i]);
            PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), object.inc_ref().ptr());
        }
        return list;
    }

    template <class T>
    static nb::tuple rows_of(std::span<const varnok::symbol_id> ids,
                                                     const std::vector<std::int64_t>& offsets,
                                                     const varnok::row_shape& shape) {
        const std::size_t rows = offsets.empty() ? 0 : offsets.size() - 1;
        if (shape.length != 0 && rows > PTRDIFF_MAX / sizeof(T) / shape.length) throw std::bad_alloc();
        varnok::malloc_array<T> filled = varnok::allocate<T>(rows * shape.length);
        varnok::malloc_array<T> mask = varnok::allocate<T>(rows * shape.length);
        std::exception_ptr error;
        {
            lock_released unlocked;
            try {
                varnok::fill_rows(ids, std::span(offsets), shape, filled.data.get(), mask.data.get());
            } catch (...) {
                error = std::current_exception();
            }
        }
        if (error) raise_failure(error);
        const std::size_t shape_2d[2] = {rows, shape.length};
        return nb::make_tuple(matrix_of(filled, shape_2d), matrix_of(mask, shape_2d));
    }

    template <class T>
    static nb::object matrix_of(varnok::malloc_array<T>& array, const std::size_t (&shape)[2]) {
        nb::capsule owner(array.data.get(), [](void* p) noexcept { std::free(p); });
        T* const data = array.data.release();
        return nb::ndarray<nb::numpy, T, nb::ndim<2>>(data, 2, shape, owner).cast();
    }

    template <class T>
    static nb::ndarray<nb::numpy, T, nb::ndim<1>> array_of(varnok::malloc_array<T>& array) {
        nb::capsule owner(array.data.get(), [](void* p) noexcept { std::free(p); });
        T* const data = array.data.release();
        const std::size_t shape[1] = {array.size};
        return nb::ndarray<nb::numpy, T, nb::ndim<1>>(data, 1, shape, owner);
    }

    static nb::tuple arrays_of(varnok::batch_ids result) {
        return nb::make_tuple(array_of(result.ids), array_of(result.offsets));
    }

    varnok::batch_encoder core_;
    // Batches running now, from all threads, in the generation of forks of
    // forks_.
    unsigned batches_ = 0;
    unsigned forks_ = forks.load();
    // The int object of each id, made at its first use.
    std::vector<nb::object> ints_;
};

// ---------------------------------------------------------------------------
// The trainer on several threads, behind varnok_tools.train: the corpus's
// sources become readers for the core, which runs with the interpreter lock
// released; the model is trained in place.

// Reads an open file descriptor, without the interpreter lock.
varnok::corpus_source descriptor_source(int descriptor) {
    return [descriptor](char* data, std::size_t size) -> std::size_t {
        for (;;) {
            const ssize_t got = ::read(descriptor, data, size);
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno != EINTR) throw std::system_error(errno, std::generic_category());
        }
    };
}

// Calls a binary file's read(size) with the lock. The file is borrowed: the
// caller's list of sources holds it for the run.
varnok::corpus_source file_source(PyObject* file, lock_released& lock) {
    return [file, &lock](char* data, std::size_t size) -> std::size_t {
        return lock.held([&] {
            nb::object block = nb::borrow(file).attr("read")(size);
            Py_buffer view;
            if (PyObject_GetBuffer(block.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
            const std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> held(&view, PyBuffer_Release);
            const auto got = static_cast<std::size_t>(view.len);
            if (got > size) throw nb::value_error("a corpus file's read(n) gave more than n bytes");
            std::memcpy(data, view.buf, got);
            return got;
        });
    };
}

// A run's progress told to a Python callable, progress(stage, done, total),
// called with the lock taken back on the calling thread: stage 0, the corpus
// bytes read so far (total 0: the caller knows the sizes it can know), each
// time the counting asks whether to stop; stage 1, the merges done of the
// merges wanted, in place of the merge line, at the first merge and then at
// most every report_every. The last of each is told when the run ends. A
// progress that raises stops the run, as Ctrl-C does: what it raised is
// raised. The signals are checked at each report on the main thread, so
// Ctrl-C stops the merges too.
class progress_reporter {
public:
    static constexpr auto report_every = std::chrono::milliseconds(50);

    progress_reporter(PyObject* progress, lock_released& lock) : progress_(progress), lock_(lock) {}

    // Counts what a reader reads.
    varnok::corpus_source counted(varnok::corpus_source reader) {
        return [this, reader = std::move(reader)](char* data, std::size_t size) {
            const std::size_t got = reader(data, size);
            bytes_ += got;
            return got;
        };
    }

    // Whether to stop, asked while the corpus is counted.
    bool counting() { return !lock_.held([&] { return told(0, bytes_, 0); }) || lock_.signalled(); }

    // The merge line's done and total; throws varnok::interrupted to stop.
    void merged(std::int32_t done, std::int32_t total) {
        if (!merges_seen_) first_merge_ = done;
        const auto merges = static_cast<std::uint64_t>(done - first_merge_ + 1);
        const auto wanted = static_cast<std::uint64_t>(std::max(total - first_merge_ + 1, 0));
        last_ = {merges, wanted};
        const auto now = std::chrono::steady_clock::now();
        if (merges_seen_ && now - last_report_ < report_every) return;
        merges_seen_ = true;
        last_report_ = now;
        const bool ok = lock_.held([&] { return (bytes_told_ || told(0, bytes_, 0)) && told(1, merges, wanted); });
        bytes_told_ = true;
        if (!ok || lock_.signalled()) throw varnok::interrupted();
    }

    // The last counts, once the run has ended; with the lock held.
    void finish() {
        if (!bytes_told_ && !told(0, bytes_, 0)) throw nb::python_error();
        if (merges_seen_ && !told(1, last_.first, last_.second)) throw nb::python_error();
    }

private:
    // Calls progress; false, with its exception set, when it raised.
    bool told(int stage, std::uint64_t done, std::uint64_t total) {
        PyObject* result = PyObject_CallFunction(progress_, "iKK", stage, static_cast<unsigned long long>(done),
                                                 static_cast<unsigned long long>(total));
        if (result == nullptr) return false;
        Py_DECREF(result);
        return true;
    }

    PyObject* progress_;
    lock_released& lock_;
    std::uint64_t bytes_ = 0;
    bool bytes_told_ = false;
    bool merges_seen_ = false;
    std::int32_t first_merge_ = 0;
    std::pair<std::uint64_t, std::uint64_t> last_{};
    std::chrono::steady_clock::time_point last_report_{};
};

// Trains model, a varnok_api.BPE, in place. The module is built beside this
// one, with the same nanobind, so its instances hold their BPE where
// nanobind's instance layout says: the trained model is moved there rather
// than converted to Python objects and back. sources: file descriptors
// (int), read here, or binary files, whose read is called. progress: None
// for the module's merge line on standard output, or a callable told the
// progress instead (see progress_reporter).
void train_corpus(nb::handle model, nb::list sources, std::optional<long long> threads,
                  std::vector<std::string> separators, nb::handle progress) {
    const in_call call;
    if (!model.type().is(nb::module_::import_("varnok_api").attr("BPE")))
        throw nb::type_error("model must be a varnok_api.BPE");
    BPE& target = *nb::inst_ptr<BPE>(model);
    const unsigned wanted = threads_wanted(threads);
    // Each source, with its file descriptor or none for a binary file.
    std::vector<std::pair<PyObject*, std::optional<int>>> files;
    for (const nb::handle source : sources)
        files.emplace_back(source.ptr(), nb::isinstance<nb::int_>(source) ? std::optional(nb::cast<int>(source))
                                                                          : std::nullopt);
    BPE trained(0);
    std::exception_ptr error;
    std::optional<progress_reporter> reporter;
    {
        lock_released lock;
        try {
            if (!progress.is_none()) reporter.emplace(progress.ptr(), lock);
            std::vector<varnok::corpus_source> readers;
            for (const auto& [file, descriptor] : files) {
                varnok::corpus_source reader = descriptor ? descriptor_source(*descriptor) : file_source(file, lock);
                readers.push_back(reporter ? reporter->counted(std::move(reader)) : std::move(reader));
            }
            varnok::corpus_pieces pieces(std::move(readers), std::move(separators), varnok::corpus_piece_bytes);
            std::optional<varnok::progress_elsewhere> merges;
            if (reporter)
                merges.emplace([&](std::int32_t done, std::int32_t total) { reporter->merged(done, total); });
            trained = varnok::train_in_parallel(target.vocab_size, pieces, wanted, [&] {
                return reporter ? reporter->counting() : lock.signalled();
            });
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (!error && reporter) reporter->finish();
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const varnok::interrupted&) {
            throw nb::python_error();  // what the signal's handler raised
        } catch (const nb::python_error&) {
            throw;  // what a file's read raised
        } catch (const std::system_error& failed) {
            errno = failed.code().value();
            PyErr_SetFromErrno(PyExc_OSError);
            throw nb::python_error();
        } catch (...) {
            raise(type_of(error), what_of(error));
        }
    }
    target = std::move(trained);
}

}  // namespace

NB_MODULE(_encoder, m) {
    m.doc() = "The batch encoder behind varnok_tools.Encoder.";
    if (pthread_atfork(nullptr, nullptr, after_fork_in_child) != 0) throw std::runtime_error("pthread_atfork failed");
    main_thread.store(nb::cast<unsigned long>(nb::module_::import_("threading").attr("main_thread")().attr("ident")));
    nb::module_::import_("atexit").attr("register")(nb::cpp_function(exit_begins));
    // uses: a byte for each special token (0: ordinary text, 1: allowed, 2:
    // disallowed), or None to look for none; prepend and append: ids.
    nb::class_<id_texts>(m, "IdTexts").def(nb::init<std::vector<std::string>>(), "table"_a);
    nb::class_<encoder>(m, "Encoder")
        .def(nb::init<std::vector<std::string>, BPE::merge_table, BPE::token_table, std::vector<std::string>>(), "vocab"_a,
             "merge_rank"_a, "token_to_id"_a, "specials"_a)
        .def("tables", &encoder::tables,
             nb::sig("def tables(self) -> tuple[list[str], dict[int, int], dict[str, int], list[str]]"))
        .def("words_kept", &encoder::words_kept)
        .def("encode", &encoder::encode, "text"_a, "uses"_a.none(),
             nb::sig("def encode(self, text: str, uses: bytes | None) -> list[int]"))
        .def("encode_batch", &encoder::encode_batch, "texts"_a, "threads"_a.none(), "uses"_a.none(), "prepend"_a.none(),
             "append"_a.none(),
             nb::sig("def encode_batch(self, texts: collections.abc.Sequence[str], threads: int | None, uses: bytes | None, "
                     "prepend: int | None, append: int | None) -> list[list[int]]"))
        .def("encode_arrays", &encoder::encode_arrays, "texts"_a, "threads"_a.none(), "uses"_a.none(), "prepend"_a.none(),
             "append"_a.none(),
             nb::sig("def encode_arrays(self, texts: collections.abc.Sequence[str], threads: int | None, uses: bytes | None, "
                     "prepend: int | None, append: int | None) -> "
                     "tuple[numpy.typing.NDArray[numpy.uint16], numpy.typing.NDArray[numpy.int64]]"))
        .def("encode_lines", &encoder::encode_lines, "data"_a, "threads"_a.none(), "uses"_a.none(), "prepend"_a.none(),
             "append"_a.none(),
             nb::sig("def encode_lines(self, data: collections.abc.Buffer, threads: int | None, uses: bytes | None, "
                     "prepend: int | None, append: int | None) -> "
                     "tuple[numpy.typing.NDArray[numpy.uint16], numpy.typing.NDArray[numpy.int64]]"))
        .def("encode_lines_text", &encoder::encode_lines_text, "data"_a, "threads"_a.none(), "uses"_a.none(), "texts"_a,
             nb::sig("def encode_lines_text(self, data: collections.abc.Buffer, threads: int | None, uses: bytes | None, "
                     "texts: IdTexts) -> tuple[bytes, int]"))
        .def("encode_positions", &encoder::encode_positions, "texts"_a, "threads"_a.none(), "uses"_a.none(),
             "prepend"_a.none(), "append"_a.none(),
             nb::sig("def encode_positions(self, texts: collections.abc.Sequence[str], threads: int | None, "
                     "uses: bytes | None, prepend: int | None, append: int | None) -> "
                     "tuple[numpy.typing.NDArray[numpy.uint16], numpy.typing.NDArray[numpy.int64], "
                     "numpy.typing.NDArray[numpy.int64]]"))
        .def(
            "decode_batch",
            [](const encoder& self, ids_input ids, offsets_input offsets, bool skip_special) {
                return self.decode_batch(std::span(ids.data(), ids.size()), std::span(offsets.data(), offsets.size()),
                                         skip_special);
            },
            "ids"_a.noconvert(), "offsets"_a.noconvert(), "skip_special"_a,
            nb::sig("def decode_batch(self, ids: numpy.typing.NDArray[numpy.uint16], offsets: "
                    "numpy.typing.NDArray[numpy.int64], skip_special: bool) -> list[str]"))
        .def(
            "decode_batch",
            [](const encoder& self, const std::vector<std::int64_t>& ids, const std::vector<std::int64_t>& offsets,
               bool skip_special) { return self.decode_batch(std::span(ids), std::span(offsets), skip_special); },
            "ids"_a, "offsets"_a, "skip_special"_a,
            nb::sig("def decode_batch(self, ids: collections.abc.Sequence[int], offsets: collections.abc.Sequence[int], "
                    "skip_special: bool) -> list[str]"))
        .def("decode_lists", &encoder::decode_lists, "lists"_a, "skip_special"_a,
             nb::sig("def decode_lists(self, lists: collections.abc.Sequence[collections.abc.Sequence[int]], "
                     "skip_special: bool) -> list[str]"))
        .def_static("pad_rows", &encoder::pad_rows, "ids"_a.noconvert(), "offsets"_a.noconvert(), "length"_a,
                    "cut_left"_a, "prepend"_a.none(), "append"_a.none(), "pad"_a, "bits"_a,
                    nb::sig("def pad_rows(ids: numpy.typing.NDArray[numpy.uint16], offsets: "
                            "numpy.typing.NDArray[numpy.int64], length: int, cut_left: bool, prepend: int | None, "
                            "append: int | None, pad: int, bits: int) -> "
                            "tuple[numpy.typing.NDArray[typing.Any], numpy.typing.NDArray[typing.Any]]"))
        .def(
            "decode_text",
            [](const encoder& self, ids_input ids, bool skip_special) {
                return self.decode_text(std::span(ids.data(), ids.size()), skip_special);
            },
            "ids"_a.noconvert(), "skip_special"_a)
        .def(
            "decode_text",
            [](const encoder& self, const std::vector<std::int64_t>& ids, bool skip_special) {
                return self.decode_text(std::span(ids), skip_special);
            },
            "ids"_a, "skip_special"_a);
    m.def("train", &train_corpus, "model"_a, "sources"_a, "threads"_a.none(), "separators"_a,
          "progress"_a.none() = nb::none(),
          nb::sig("def train(model: varnok_api.BPE, sources: list[int | typing.BinaryIO], threads: int | None, "
                  "separators: collections.abc.Sequence[str], "
                  "progress: collections.abc.Callable[[int, int, int], object] | None = None) -> None"));
}
