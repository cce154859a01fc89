// Fuzz target: the batch encoder's lines against a loop of BPE::encode over
// the same lines, on trained and assigned models, with text of the model's
// pieces or any bytes, on one to three threads that really share the work
// (chunks as small as one byte), with an emptied word cache and then a warm
// one. The cache is made once and handed from one run's encoder to the next:
// making one is most of a run's time. Both must give the same ids, or fail on the same first line with the
// same exception type and message; a line that is not UTF-8 must be reported
// as such, at its first bad byte. Where the run asks for them, the lines of
// ids as text made on the threads chunk by chunk (`varnok encode`'s) must be
// the loop's ids written out.
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <utf8.h>

#include "batch/batch_encoder.hpp"
#include "batch/id_lines.hpp"
#include "fuzz_support.hpp"

namespace {

// The lines of data, cut by the plainest rule: at each LF, with a CR right
// before it dropped; after a last LF, the rest, less a CR that ends it.
std::vector<std::string_view> plain_lines(std::string_view data) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < data.size(); ++i)
        if (data[i] == '\n') {
            const std::size_t end = i > start && data[i - 1] == '\r' ? i - 1 : i;
            lines.push_back(data.substr(start, end - start));
            start = i + 1;
        }
    if (start < data.size()) {
        std::string_view rest = data.substr(start);
        if (rest.ends_with('\r')) rest.remove_suffix(1);
        lines.push_back(rest);
    }
    return lines;
}

// Every id's text: its number, and "x" after every seventh, so that texts
// differ in length.
const std::vector<std::string>& id_texts() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> all;
        for (std::size_t id = 0; id < varnok::symbol_space; ++id) all.push_back(std::to_string(id) + (id % 7 == 0 ? "x" : ""));
        return all;
    }();
    return texts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const BPE model = fuzz::any_model(in);
    std::string text;
    for (int line = in.ConsumeIntegralInRange(0, 8); line > 0; --line) {
        text += in.ConsumeBool() ? fuzz::text(in, 64) : in.ConsumeRandomLengthString(64);
        text += in.ConsumeBool() ? "\n" : "\r\n";
    }
    if (in.ConsumeBool()) text += fuzz::text(in, 16);
    const unsigned threads = in.ConsumeIntegralInRange(1, 3);
    const std::size_t chunk_bytes = in.ConsumeIntegralInRange<std::size_t>(1, 64);
    const bool as_text = in.ConsumeBool();

    if (model.vocab().empty()) {
        bool refused = false;
        try {
            varnok::batch_encoder{model};
        } catch (const std::invalid_argument&) {
            refused = true;
        }
        FUZZ_CHECK(refused);
        return 0;
    }
    const std::vector<std::string_view> lines = plain_lines(text);
    FUZZ_CHECK(varnok::lines_of(text) == lines);

    // The loop: each line's ids, up to the first line that fails.
    std::vector<std::vector<varnok::symbol_id>> expected;
    std::size_t failed_at = lines.size();
    const std::type_info* failure = nullptr;
    std::string message;
    for (std::size_t i = 0; i < lines.size() && failed_at == lines.size(); ++i) {
        try {
            expected.push_back(lines[i].empty() ? std::vector<varnok::symbol_id>{} : model.encode(lines[i]));
        } catch (const std::exception& error) {
            failed_at = i;
            failure = &typeid(error);
            message = error.what();
        }
    }

    static std::unique_ptr<varnok::shared_word_cache> words;
    varnok::batch_encoder encoder(model, {}, std::move(words));
    varnok::batch_options options;
    options.chunk_bytes = chunk_bytes;
    for (int round = 0; round < 2; ++round) {
        varnok::id_lines text_lines(id_texts());
        options.sink = as_text ? &text_lines : nullptr;
        try {
            const varnok::batch_ids result = encoder.encode(lines, threads, true, {}, options);
            FUZZ_CHECK(failed_at == lines.size());
            FUZZ_CHECK(result.offsets.size == lines.size() + 1);
            for (std::size_t i = 0; i < lines.size(); ++i) {
                const auto* from = result.ids.data.get() + result.offsets.data.get()[i];
                const auto* to = result.ids.data.get() + result.offsets.data.get()[i + 1];
                FUZZ_CHECK(std::vector<varnok::symbol_id>(from, to) == expected[i]);
            }
            if (as_text) {
                std::string written_out;
                for (const std::vector<varnok::symbol_id>& ids : expected) {
                    for (std::size_t i = 0; i < ids.size(); ++i) written_out += (i == 0 ? "" : " ") + id_texts()[ids[i]];
                    written_out += '\n';
                }
                std::string written(text_lines.size(), '\0');
                text_lines.write(written.data());
                FUZZ_CHECK(written == written_out);
            }
        } catch (const varnok::document_error& error) {
            FUZZ_CHECK(error.index == failed_at);
            const std::string_view line = lines[failed_at];
            const auto bad = utf8::find_invalid(line.begin(), line.end());
            if (bad != line.end()) {
                FUZZ_CHECK(error.reason == varnok::document_error::kind::not_utf8);
                FUZZ_CHECK(error.byte == static_cast<std::size_t>(bad - line.begin()));
            } else {
                FUZZ_CHECK(error.reason == varnok::document_error::kind::encode);
                try {
                    std::rethrow_exception(error.cause);
                } catch (const std::exception& cause) {
                    FUZZ_CHECK(typeid(cause) == *failure);
                    FUZZ_CHECK(cause.what() == message);
                }
            }
        }
    }
    words = encoder.take_words();
    return 0;
}
