// The native module varnok_tools._encoder: the batch encoder as the class
// Encoder, which varnok_tools.Encoder wraps. It converts and forwards: texts
// are read in place as their str's UTF-8 bytes, held by a reference each
// while the interpreter lock is released; ids come back as NumPy arrays that
// own the encoder's output, or as lists made from one int object per id.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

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
#include "batch/parallel_train.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using ids_array = nb::ndarray<nb::numpy, std::uint16_t, nb::ndim<1>>;
using offsets_array = nb::ndarray<nb::numpy, std::int64_t, nb::ndim<1>>;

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

std::string what_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// The texts of a batch: a view of each str's UTF-8 and a reference that keeps
// it alive. A text that has none (not a str, or a str with a lone surrogate)
// ends the views; its error is raised if no text before it fails.
struct texts {
    std::vector<nb::object> held;
    std::vector<std::string_view> views;
    PyObject* error_type = nullptr;
    std::string error;
    std::size_t error_index = 0;
};

// The UTF-8 of a str, kept by the str itself; nothing for a str that UTF-8
// cannot encode (a lone surrogate), with the codec's message in reason.
std::optional<std::string_view> utf8_of(PyObject* text, std::string& reason) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 != nullptr) return std::string_view(utf8, static_cast<std::size_t>(size));
    nb::python_error cause;
    reason = nb::str(cause.value()).c_str();
    return std::nullopt;
}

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
    for (Py_ssize_t i = 0; i < count; ++i) {
        std::string reason;
        std::optional<std::string_view> utf8;
        if (!PyUnicode_Check(item[i])) {
            out.error_type = PyExc_TypeError;
            reason = std::string("expected str, got ") + Py_TYPE(item[i])->tp_name;
        } else if (!(utf8 = utf8_of(item[i], reason))) {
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

class encoder {
public:
    encoder(std::vector<std::string> vocab, BPE::merge_table merge_rank, BPE::token_table token_to_id)
        : core_(model_of(std::move(vocab), std::move(merge_rank), std::move(token_to_id))) {}

    // The model's tables, from which pickle makes the encoder again.
    std::tuple<std::vector<std::string>, BPE::merge_table, BPE::token_table> tables() const {
        return {core_.model().vocab(), core_.model().merge_rank(), core_.model().token_to_id()};
    }

    nb::list encode(nb::handle text) {
        if (!PyUnicode_Check(text.ptr())) throw nb::type_error("text must be a str");
        std::string reason;
        const std::optional<std::string_view> utf8 = utf8_of(text.ptr(), reason);
        if (!utf8) throw nb::value_error(reason.c_str());
        const running batch(*this);
        std::vector<varnok::symbol_id> ids;
        std::exception_ptr error;
        {
            nb::gil_scoped_release unlocked;
            try {
                core_.encode_one(*utf8, ids);
            } catch (...) {
                error = std::current_exception();
            }
        }
        if (error) raise(type_of(error), what_of(error));
        return list_of(ids.data(), ids.size());
    }

    nb::list encode_batch(nb::handle sequence, std::optional<long long> threads) {
        const varnok::batch_ids result = encode_texts(sequence, threads);
        const std::size_t count = result.offsets.size - 1;
        nb::list lists = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(count)));
        if (!lists.is_valid()) throw nb::python_error();
        const std::int64_t* offsets = result.offsets.data.get();
        for (std::size_t i = 0; i < count; ++i) {
            const auto from = static_cast<std::size_t>(offsets[i]);
            nb::list ids = list_of(result.ids.data.get() + from, static_cast<std::size_t>(offsets[i + 1]) - from);
            PyList_SET_ITEM(lists.ptr(), static_cast<Py_ssize_t>(i), ids.release().ptr());
        }
        return lists;
    }

    std::pair<ids_array, offsets_array> encode_arrays(nb::handle sequence, std::optional<long long> threads) {
        return arrays_of(encode_texts(sequence, threads));
    }

    std::pair<ids_array, offsets_array> encode_lines(nb::handle data, std::optional<long long> threads) {
        Py_buffer buffer;
        if (PyObject_GetBuffer(data.ptr(), &buffer, PyBUF_SIMPLE) != 0) throw nb::python_error();
        const std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> held(&buffer, PyBuffer_Release);
        const std::vector<std::string_view> lines =
            varnok::lines_of(std::string_view(static_cast<const char*>(buffer.buf), static_cast<std::size_t>(buffer.len)));
        return arrays_of(encode_views(lines, threads, true, "line ", 1));
    }

    // ids: 16-bit ids, or any ints (each checked).
    template <class Id>
    nb::str decode_text(std::span<const Id> ids) const {
        const std::string text = core_.decode_text(ids);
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
    // count right across threads and across a fork.
    struct running {
        explicit running(encoder& owner) : owner_(owner) {
            if (owner_.batches_++ == 0) owner_.core_.make_room();
        }
        ~running() { --owner_.batches_; }
        running(const running&) = delete;
        running& operator=(const running&) = delete;

    private:
        encoder& owner_;
    };

    varnok::batch_ids encode_texts(nb::handle sequence, std::optional<long long> threads) {
        const texts batch = texts_of(sequence);
        varnok::batch_ids result = encode_views(batch.views, threads, false, "document ", 0);
        if (batch.error_type != nullptr) raise(batch.error_type, batch.error, batch.error_index);
        return result;
    }

    // The batch of views on the threads asked for; a failure names the
    // document as unit followed by its index plus first.
    varnok::batch_ids encode_views(std::span<const std::string_view> views, std::optional<long long> threads,
                                   bool check_utf8, const char* unit, std::size_t first) {
        if (threads && *threads < 1) throw nb::value_error("threads must be at least 1");
        std::size_t total = 0;
        for (const std::string_view view : views) total += view.size();
        const auto wanted = static_cast<unsigned>(std::min<long long>(threads.value_or(varnok::usable_cores()), 1 << 16));
        const running batch(*this);
        varnok::batch_ids result;
        std::exception_ptr error;
        {
            nb::gil_scoped_release unlocked;
            try {
                result = core_.encode(views, varnok::batch_encoder::threads_for(total, wanted), check_utf8, [] {
                    nb::gil_scoped_acquire locked;
                    return PyErr_CheckSignals() != 0;
                });
            } catch (...) {
                error = std::current_exception();
            }
        }
        if (!error) return result;
        try {
            std::rethrow_exception(error);
        } catch (const varnok::interrupted&) {
            throw nb::python_error();  // what the signal's handler raised
        } catch (const varnok::document_error& failed) {
            const std::string at = unit + std::to_string(failed.index + first) + ": ";
            if (failed.reason == varnok::document_error::kind::not_utf8)
                raise(PyExc_ValueError, at + "not UTF-8 at byte " + std::to_string(failed.byte), failed.index);
            raise(type_of(failed.cause), at + what_of(failed.cause), failed.index);
        }
    }

    nb::list list_of(const varnok::symbol_id* ids, std::size_t count) {
        nb::list list = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(count)));
        if (!list.is_valid()) throw nb::python_error();
        if (ints_.empty()) ints_.resize(varnok::symbol_space);  // an assigned model's ids may pass its vocab
        for (std::size_t i = 0; i < count; ++i) {
            nb::object& object = ints_[ids[i]];
            if (!object.is_valid()) object = nb::int_(ids[i]);
            PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), object.inc_ref().ptr());
        }
        return list;
    }

    template <class T>
    static nb::ndarray<nb::numpy, T, nb::ndim<1>> array_of(varnok::malloc_array<T>& array) {
        nb::capsule owner(array.data.get(), [](void* p) noexcept { std::free(p); });
        T* const data = array.data.release();
        const std::size_t shape[1] = {array.size};
        return nb::ndarray<nb::numpy, T, nb::ndim<1>>(data, 1, shape, owner);
    }

    static std::pair<ids_array, offsets_array> arrays_of(varnok::batch_ids result) {
        return {array_of(result.ids), array_of(result.offsets)};
    }

    varnok::batch_encoder core_;
    // Batches running now, from all threads.
    unsigned batches_ = 0;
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

// Calls a binary file's read(size) with the interpreter lock. The file is
// borrowed: the caller's sequence of sources holds it for the run.
varnok::corpus_source file_source(PyObject* file) {
    return [file](char* data, std::size_t size) -> std::size_t {
        nb::gil_scoped_acquire locked;
        nb::object block = nb::borrow(file).attr("read")(size);
        Py_buffer view;
        if (PyObject_GetBuffer(block.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
        const std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> held(&view, PyBuffer_Release);
        const auto got = static_cast<std::size_t>(view.len);
        if (got > size) throw nb::value_error("a corpus file's read(n) gave more than n bytes");
        std::memcpy(data, view.buf, got);
        return got;
    };
}

// Trains model, a varnok_api.BPE, in place. The module is built beside this
// one, with the same nanobind, so its instances hold their BPE where
// nanobind's instance layout says: the trained model is moved there rather
// than converted to Python objects and back. sources: file descriptors
// (int), read here, or binary files, whose read is called.
void train_corpus(nb::handle model, nb::list sources, std::optional<long long> threads,
                  std::vector<std::string> separators) {
    if (!nb::type_name(model.type()).equal(nb::str("varnok_api.BPE")))
        throw nb::type_error("model must be a varnok_api.BPE");
    BPE& target = *nb::inst_ptr<BPE>(model);
    if (threads && *threads < 1) throw nb::value_error("threads must be at least 1");
    const auto wanted = static_cast<unsigned>(std::min<long long>(threads.value_or(varnok::usable_cores()), 1 << 16));
    std::vector<varnok::corpus_source> readers;
    for (nb::handle source : sources)
        readers.push_back(nb::isinstance<nb::int_>(source) ? descriptor_source(nb::cast<int>(source))
                                                           : file_source(source.ptr()));
    varnok::corpus_pieces pieces(std::move(readers), std::move(separators), varnok::corpus_piece_bytes);
    BPE trained(0);
    std::exception_ptr error;
    {
        nb::gil_scoped_release unlocked;
        try {
            trained = varnok::train_in_parallel(target.vocab_size, pieces, wanted, [] {
                nb::gil_scoped_acquire locked;
                return PyErr_CheckSignals() != 0;
            });
        } catch (...) {
            error = std::current_exception();
        }
    }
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
    nb::class_<encoder>(m, "Encoder")
        .def(nb::init<std::vector<std::string>, BPE::merge_table, BPE::token_table>(), "vocab"_a, "merge_rank"_a,
             "token_to_id"_a)
        .def("tables", &encoder::tables)
        .def("encode", &encoder::encode, "text"_a, nb::sig("def encode(self, text: str) -> list[int]"))
        .def("encode_batch", &encoder::encode_batch, "texts"_a, "threads"_a.none(),
             nb::sig("def encode_batch(self, texts: collections.abc.Sequence[str], threads: int | None) -> list[list[int]]"))
        .def("encode_arrays", &encoder::encode_arrays, "texts"_a, "threads"_a.none(),
             nb::sig("def encode_arrays(self, texts: collections.abc.Sequence[str], threads: int | None) -> "
                     "tuple[numpy.typing.NDArray[numpy.uint16], numpy.typing.NDArray[numpy.int64]]"))
        .def("encode_lines", &encoder::encode_lines, "data"_a, "threads"_a.none(),
             nb::sig("def encode_lines(self, data: collections.abc.Buffer, threads: int | None) -> "
                     "tuple[numpy.typing.NDArray[numpy.uint16], numpy.typing.NDArray[numpy.int64]]"))
        .def(
            "decode_text",
            [](const encoder& self, nb::ndarray<const std::uint16_t, nb::ndim<1>, nb::c_contig, nb::device::cpu> ids) {
                return self.decode_text(std::span(ids.data(), ids.size()));
            },
            "ids"_a.noconvert())
        .def(
            "decode_text",
            [](const encoder& self, const std::vector<std::int64_t>& ids) { return self.decode_text(std::span(ids)); },
            "ids"_a);
    m.def("train", &train_corpus, "model"_a, "sources"_a, "threads"_a.none(), "separators"_a,
          nb::sig("def train(model: varnok_api.BPE, sources: list[int | typing.BinaryIO], threads: int | None, "
                  "separators: collections.abc.Sequence[str]) -> None"));
}
