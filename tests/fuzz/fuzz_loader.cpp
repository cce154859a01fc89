// Fuzz target: the corpus loader on arbitrary bytes. It either builds the
// symbol stream by the stream rule (each code point's low 16 bits; TAB, LF,
// CR and SPACE as a separator and the space marker; one terminator) or
// fails with exactly the error that utfcpp's validating decoder gives for
// the first malformed sequence.
#include <utf8.h>

#include <sstream>
#include <typeinfo>

#include "fuzz_support.hpp"
#include "trainer/corpus_loader.hpp"

namespace {

using varnok::symbol_value;

// The stream, or the type of the error that ended the decoding.
struct outcome {
    std::vector<symbol_value> stream;
    const std::type_info* failure = nullptr;
};

outcome expected_stream(const std::string& bytes) {
    outcome result;
    try {
        for (auto it = bytes.begin(); it != bytes.end();) {
            const auto value = static_cast<symbol_value>(utf8::next(it, bytes.end()));
            if (value == 0x09 || value == 0x0A || value == 0x0D || value == 0x20) {
                result.stream.push_back(0);
                result.stream.push_back(varnok::space_marker);
            } else {
                result.stream.push_back(value);
            }
        }
    } catch (const utf8::exception& error) {
        result.failure = &typeid(error);
        return result;
    }
    result.stream.push_back(0);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const outcome expected = expected_stream(bytes);
    std::istringstream file(bytes, std::ios::binary);
    outcome loaded;
    try {
        varnok::load_symbol_stream(file, loaded.stream);
    } catch (const utf8::exception& error) {
        loaded.failure = &typeid(error);
    }
    FUZZ_CHECK((loaded.failure == nullptr) == (expected.failure == nullptr));
    if (expected.failure != nullptr)
        FUZZ_CHECK(*loaded.failure == *expected.failure);
    else
        FUZZ_CHECK(loaded.stream == expected.stream);
    return 0;
}
