#include "support/executable.hpp"

namespace quayline::test {

namespace fs = std::filesystem;

std::string waitForBanner(const fs::path& out, const fs::path& err) {
    std::string banner;
    if (eventually([&] {
            banner = readFile(out);
            return banner.ends_with("Press Ctrl+C to stop.\n");
        }))
        return banner;
    ADD_FAILURE() << "no banner; stderr: " << readFile(err);
    return {};
}

void executableTest::start(const fs::path& program, const std::vector<std::string>& args,
                           const fs::path& workingDirectory) {
    stop();
    fs::remove(root / "out");
    fs::remove(root / "err");
    child_ = std::make_unique<childProcess>(program, args, workingDirectory, root / "out", root / "err");
}

}  // namespace quayline::test
