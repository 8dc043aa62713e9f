#pragma once
// A directory of the test's own under the system's temporary directory,
// removed with everything in it when the test ends.
#include "base/text.hpp"
#include "platform/platform.hpp"

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quayline::test {

class tempDir {
public:
    tempDir() {
        std::array<unsigned char, 8> random{};
        if (platform::randomBytes(random)) throw std::runtime_error("no random bytes for a directory name");
        std::string name = "quayline-test-" + hexText(random);
        path_ = std::filesystem::temp_directory_path() / name;
        if (!std::filesystem::create_directory(path_)) throw std::runtime_error("temporary directory exists");
    }
    ~tempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    tempDir(const tempDir&) = delete;
    tempDir& operator=(const tempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Files a save may leave behind when it fails to clean up.
    std::vector<std::string> temporaryPairingFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            std::string name = entry.path().filename().string();
            if (name.starts_with(".bridge-pairings-")) names.push_back(name);
        }
        return names;
    }

private:
    std::filesystem::path path_;
};

// A whole file's bytes; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace quayline::test
