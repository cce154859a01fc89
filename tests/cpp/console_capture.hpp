// Test helper: runs a call and returns what it wrote to standard output and
// standard error (file descriptors 1 and 2).
#pragma once

#include <gtest/gtest.h>

#include <string>

struct console_text {
    std::string out;
    std::string err;
};

template <class F>
console_text capture_console(F&& call) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto collect = [] {
        console_text text;
        text.out = testing::internal::GetCapturedStdout();
        text.err = testing::internal::GetCapturedStderr();
        return text;
    };
    try {
        call();
    } catch (...) {
        collect();
        throw;
    }
    return collect();
}
