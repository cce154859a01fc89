// Test helper: slices of the real corpora (xz files in VARNOK_CORPORA, by
// default the shared folder beside the project), for the comparisons on real
// text.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <utf8.h>

// The folder of the real corpora.
inline std::filesystem::path corpora_folder() {
    const char* const setting = std::getenv("VARNOK_CORPORA");
    return setting != nullptr && *setting != 0 ? setting : VARNOK_CORPORA;
}

// A slice of a compressed corpus, cut back to whole UTF-8 characters.
inline std::string corpus_slice(const std::filesystem::path& file, std::size_t offset, std::size_t length) {
    const std::string command = "xz -dc '" + file.string() + "' | tail -c +" + std::to_string(offset + 1) +
                                " | head -c " + std::to_string(length);
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
        pclose(pipe);
    }
    text.erase(static_cast<std::size_t>(utf8::find_invalid(text.begin(), text.end()) - text.begin()));
    return text;
}
