#pragma once
// The built executable as a player runs it, for the tests of start-up and of
// how it ends: the one port it serves, its banner, and a fixture that runs it
// with its output in files of a temporary directory.
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quayline::test {

// The executable always serves 127.0.0.1:25580, so the tests that run it own that port.
inline constexpr unsigned short bridgePort = 25580;

// Waits until the file `out` holds the whole banner and returns it; after
// eventTimeout, a test failure that shows the file `err`, and an empty text.
std::string waitForBanner(const std::filesystem::path& out, const std::filesystem::path& err);

// Runs the executable (or a program that starts it) with its standard output
// and error in root/out and root/err, as often as a test needs.
class executableTest : public ::testing::Test {
protected:
    executableTest() : root(temp.path()) {}
    ~executableTest() override { stop(); }

    // Ends the last run first, and removes its output: the new child may open its files only later.
    void start(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::filesystem::path& workingDirectory);
    void stop() { child_.reset(); }
    // The exit status once the process has ended by itself; nothing when it
    // is still running after `within`.
    std::optional<int> waitForExit(std::chrono::milliseconds within = eventTimeout) {
        return child_->waitForExit(within);
    }
    std::string waitForBanner() { return test::waitForBanner(root / "out", root / "err"); }
#ifndef _WIN32
    int pid() const { return child_->pid(); }
#endif

    std::string out() const { return readFile(root / "out"); }
    std::string err() const { return readFile(root / "err"); }

    tempDir temp;
    std::filesystem::path root;

private:
    std::unique_ptr<childProcess> child_;
};

}  // namespace quayline::test
