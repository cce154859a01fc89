// The Python module varnok_api: declares the BPE class, its constructor,
// methods and attributes. It converts and forwards: the text of encode is
// read in place as the str's UTF-8 bytes (a str with a lone surrogate has
// none and is refused like any other argument that does not convert), and
// its ids go straight into a new list of shared int objects; every other
// conversion is nanobind's own.
#include <algorithm>
#include <iterator>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/unordered_map.h>
#include <nanobind/stl/vector.h>

#include "model/bpe.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// One int object per symbol id, made at its first use and shared by every
// list that encode returns, instead of a new object per element. The
// objects live as long as the interpreter; the table forgets them when the
// interpreter is finalized, so a later interpreter makes its own.
PyObject* id_objects[varnok::symbol_space];

void forget_id_objects() { std::fill(std::begin(id_objects), std::end(id_objects), nullptr); }

PyObject* id_object(varnok::symbol_id id) {
    PyObject*& object = id_objects[id];
    if (object == nullptr) {
        object = PyLong_FromLong(id);
        if (object == nullptr) throw nb::python_error();
    }
    return Py_NewRef(object);
}

nb::typed<nb::list, int> encode(const BPE& model, std::string_view text) {
    const std::vector<varnok::symbol_id> ids = model.encode(text);
    nb::list list = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(ids.size())));
    if (!list.is_valid()) throw nb::python_error();
    for (std::size_t i = 0; i < ids.size(); ++i) PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), id_object(ids[i]));
    return nb::typed<nb::list, int>(std::move(list));
}

}  // namespace

NB_MODULE(varnok_api, m) {
    m.doc() = "Varnok BPE tokenizer API";
    Py_AtExit(forget_id_objects);

    nb::class_<BPE>(m, "BPE")
        .def(nb::init<std::int32_t>(), "vocab_size"_a)
        .def("train_fromfile", &BPE::train_fromfile, "filepath"_a, "buffer_size"_a)
        .def("encode", &encode, "text"_a)
        .def("decode", &BPE::decode, "ids"_a)
        .def_rw("vocab_size", &BPE::vocab_size)
        .def_prop_rw("vocab", &BPE::vocab, &BPE::set_vocab)
        .def_prop_rw("merge_rank", &BPE::merge_rank, &BPE::set_merge_rank)
        .def_prop_rw("token_to_id", &BPE::token_to_id, &BPE::set_token_to_id);
}
