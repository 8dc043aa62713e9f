#pragma once
// The log as the process writes it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quayline::test {

// Redirects standard error (the process log) into a file for its lifetime.
class logCapture {
public:
    logCapture();
    ~logCapture();
    logCapture(const logCapture&) = delete;
    logCapture& operator=(const logCapture&) = delete;

    std::string text() const;
    // The log's messages, without the date-and-time prefix.
    std::vector<std::string> messages() const;
    bool waitFor(std::string_view message);

private:
    std::filesystem::path path_;
    int saved_ = -1;
};

}  // namespace quayline::test
