#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <utf8.h>

#include "console_capture.hpp"
#include "symbol_stream.hpp"
#include "trainer/corpus_loader.hpp"

using namespace varnok;
namespace fs = std::filesystem;

namespace {

struct loaded {
    oracle::word_counts words;
    std::string out;  // what loading drew on standard output
};

loaded load(const std::string& bytes, std::size_t chunk_bytes = corpus_chunk_bytes) {
    std::istringstream file(bytes, std::ios::binary);
    loaded result;
    const console_text printed = capture_console([&] {
        const word_table table = load_word_table(file, chunk_bytes);
        for (std::size_t i = 0; i < table.size(); ++i) {
            const auto word = table.word(i);
            result.words[oracle::stream(word.begin(), word.end())] += table.count(i);
        }
    });
    result.out = printed.out;
    return result;
}

std::string bar(int filled, bool head, const std::string& tail) {
    std::string cells(50, ' ');
    for (int i = 0; i < filled; ++i) cells[static_cast<std::size_t>(i)] = '=';
    if (head && filled < 50) cells[static_cast<std::size_t>(filled)] = '>';
    return "\rPre-Tokenizing  | [" + cells + "] " + tail;
}

// The closing line of a corpus under one MiB: the count of stream values.
std::string closing_line(std::size_t tokens) {
    return bar(50, false, "100% (0/0 MB) Tokens: " + std::to_string(tokens)) + "\n";
}

struct StreamCase {
    const char* name;
    std::string bytes;
    oracle::stream expected;  // the symbol stream, terminator included
};

// The name of the utfcpp error that loading raises, or "none".
template <class Load>
std::string error_of(Load&& load_it) {
    try {
        load_it();
    } catch (const utf8::not_enough_room&) {
        return "room";
    } catch (const utf8::invalid_utf8&) {
        return "utf8";
    } catch (const utf8::invalid_code_point&) {
        return "code point";
    }
    return "none";
}

}  // namespace

TEST(CorpusLoader, StreamRule) {
    const symbol_value M = space_marker;
    const std::vector<StreamCase> cases = {
        {"word split by space", "ab cd", {'a', 'b', 0, M, 'c', 'd', 0}},
        {"CR LF gives two pairs", "a\r\nb", {'a', 0, M, 0, M, 'b', 0}},
        {"tab", "a\tb", {'a', 0, M, 'b', 0}},
        {"leading space", " a", {0, M, 'a', 0}},
        {"trailing space", "a ", {'a', 0, M, 0}},
        {"empty file", "", {0}},
        {"NUL is a bare separator", std::string("a\0b", 3), {'a', 0, 'b', 0}},
        {"byte-order mark is a symbol", "\xEF\xBB\xBFx", {0xFEFF, 'x', 0}},
        {"supplementary keeps low 16 bits", "\xF0\x9F\x98\x80", {0xF600, 0}},
        {"U+10020 counts as a space", "a\xF0\x90\x80\xA0" "b", {'a', 0, M, 'b', 0}},
        {"literal U+0120 equals the marker", "\xC4\xA0", {M, 0}},
        {"other spaces are ordinary", "\x0B\x0C\xC2\x85\xC2\xA0\xE3\x80\x80",
         {0x0B, 0x0C, 0x85, 0xA0, 0x3000, 0}},
        {"U+FFFF", "\xEF\xBF\xBF", {0xFFFF, 0}},
        {"repeated words", "ab ab\nab", {'a', 'b', 0, M, 'a', 'b', 0, M, 'a', 'b', 0}},
    };
    for (const auto& c : cases) {
        const loaded result = load(c.bytes);
        EXPECT_EQ(result.words, oracle::words_of(c.expected)) << c.name;
        EXPECT_EQ(result.out, closing_line(c.expected.size() - 1)) << c.name;
    }
}

TEST(CorpusLoader, MalformedInputRaisesUtfcppErrors) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ab\xC3", "room"},          {"\xC3\x41", "utf8"},     {"\xC0\x80", "utf8"},
        {"\x80", "utf8"},            {"\xFF", "utf8"},         {"\xED\xA0\x80", "code point"},
        {"\xF4\x90\x80\x80", "code point"}, {"ab\xE4\x41", "utf8"},
    };
    for (const auto& [bytes, expected] : cases) EXPECT_EQ(error_of([&] { load(bytes); }), expected) << bytes;
}

// Any chunk size gives what decoding the whole file gives: the same words,
// the same progress and the same error, also where a sequence, a word or a
// bad byte straddles a boundary.
TEST(CorpusLoader, ChunkBoundariesChangeNothing) {
    const std::vector<std::string> texts = {
        "ab c\xC3\xA9" "d\xE4\xB8\xAD e\xF0\x9F\x98\x80" "f  g\th\r\ni",
        std::string("x\0y\xC4\xA0z word word word\xEF\xBF\xBF", 24),
        "abc\xE4\x41" "xyz",
        "abcdef\xC3",
        "abcd\xF0\x9F\x98",
        "\xED\xA0\x80 abc",
    };
    for (const std::string& text : texts) {
        std::string expected_error = error_of([&] { oracle::text_to_stream(text); });
        for (std::size_t chunk = 1; chunk <= 9; ++chunk) {
            EXPECT_EQ(error_of([&] { load(text, chunk); }), expected_error) << text << " in chunks of " << chunk;
            if (expected_error == "none") {
                const loaded result = load(text, chunk);
                EXPECT_EQ(result.words, oracle::words_of(oracle::text_to_stream(text))) << text << " / " << chunk;
                EXPECT_EQ(result.out, load(text).out) << text << " / " << chunk;
            }
        }
    }
}

TEST(CorpusLoader, ProgressLines) {
    EXPECT_EQ(load("").out, bar(50, false, "100% (0/0 MB) Tokens: 0") + "\n");
    EXPECT_EQ(load("abc").out, bar(50, false, "100% (0/0 MB) Tokens: 3") + "\n");

    // Exactly one MiB draws twice: at the last code point and at the end.
    const std::string mib(1u << 20, 'x');
    const std::string full = bar(50, false, "100% (1/1 MB) Tokens: 1048576");
    EXPECT_EQ(load(mib).out, full + full + "\n");

    // Two MiB of spaces: one line per MiB consumed, counting separators and
    // markers, then the closing line; in small chunks too.
    const std::string spaces(2u << 20, ' ');
    const std::string expected = bar(25, true, " 50% (1/2 MB) Tokens: 2097152") +
                                 bar(50, false, "100% (2/2 MB) Tokens: 4194304") +
                                 bar(50, false, "100% (2/2 MB) Tokens: 4194304") + "\n";
    EXPECT_EQ(load(spaces).out, expected);
    EXPECT_EQ(load(spaces, 4096).out, expected);

    // Three-byte characters, one long word: a line is drawn at the end of
    // the first character that reaches 1 MiB past the previous drawing, so
    // the second line is due 1 MiB after 1,048,578, not at 2 MiB; chunk sizes
    // that cut characters anywhere draw the same lines.
    std::string han;
    for (int i = 0; i < 700000; ++i) han += "\xE4\xB8\xAD";
    const std::string han_lines = bar(24, true, " 49% (1/2 MB) Tokens: 349526") +
                                  bar(49, true, " 99% (2/2 MB) Tokens: 699052") +
                                  bar(50, false, "100% (2/2 MB) Tokens: 700000") + "\n";
    for (const std::size_t chunk : {corpus_chunk_bytes, std::size_t{4096}, std::size_t{1000003}})
        EXPECT_EQ(load(han, chunk).out, han_lines) << "chunks of " << chunk;
}

TEST(CorpusLoader, StepsOfZeroBytesAreRefused) {
    for (const auto& [chunk, progress] : {std::pair<std::size_t, std::uint64_t>{0, 1}, {1, 0}}) {
        std::istringstream file("abc", std::ios::binary);
        EXPECT_THROW(load_word_table(file, chunk, progress), std::invalid_argument);
    }
}

TEST(CorpusLoader, ProgressStaysOpenWhenDecodingFails) {
    const std::string before_mib((1u << 20) - 5, 'x');
    const std::string past_mib((1u << 20) + 10, 'x');
    // The bad byte inside the word that crosses 1 MiB: the lines due before
    // it are drawn, those due after it are not, and none gets its line feed.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {past_mib + "\xFF", bar(49, true, " 99% (1/1 MB) Tokens: 1048576")},
        {before_mib + "\xFFxxxxxxxxxx", ""},
        {"ab " + before_mib + "\xE4\xB8\xAD\xE4\xB8\xAD\xE4\x41",
         bar(49, true, " 99% (1/1 MB) Tokens: 1048576")},
    };
    for (const auto& [bytes, lines] : cases) {
        std::istringstream file(bytes, std::ios::binary);
        const console_text printed = capture_console([&] {
            EXPECT_THROW(load_word_table(file), utf8::invalid_utf8);
        });
        EXPECT_EQ(printed.out, lines) << bytes.size();
    }
}

class CorpusPath : public testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("varnok_path_test_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::ofstream(dir / "corpus.txt") << "text";
        fs::create_symlink(dir / "corpus.txt", dir / "good_link");
        fs::create_symlink(dir / "missing.txt", dir / "dangling_link");
        ::mkfifo((dir / "fifo").c_str(), 0600);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(CorpusPath, Table) {
    const std::string missing = "File does not exist!";
    const std::string irregular = "Not a regular file!";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {(dir / "corpus.txt").string(), ""},
        {(dir / "good_link").string(), ""},
        {(dir / "missing.txt").string(), missing},
        {(dir / "dangling_link").string(), missing},
        {"", missing},
        {(dir / "corpus.txt/below").string(), missing},
        {(dir / "corpus.txt").string() + std::string(1, '\0') + "x", missing},
        {dir.string(), irregular},
        {(dir / "fifo").string(), irregular},
        {"/dev/null", irregular},
    };
    for (const auto& [path, expected] : cases) {
        const auto result = check_corpus_path(path);
        EXPECT_EQ(result ? std::string(*result) : std::string(), expected) << path;
    }
}

TEST(CorpusLoader, UnsizableFileIsAnErrorNotAnEmptyCorpus) {
    // The base stream buffer cannot seek, so the size cannot be taken.
    struct : std::streambuf {} unseekable;
    std::istream file(&unseekable);
    EXPECT_THROW(load_word_table(file), std::ios_base::failure);
}
