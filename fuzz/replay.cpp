// Replays inputs through a fuzz target without libFuzzer: every file named on
// the command line, and every file in every directory named. Exits non-zero
// if none were found; a crash or sanitizer report fails the run.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv)
{
    namespace fs = std::filesystem;
    size_t count = 0;
    auto replay = [&](const fs::path &p) {
        std::ifstream in(p, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        ++count;
    };
    for (int i = 1; i < argc; ++i) {
        if (fs::is_directory(argv[i])) {
            for (const auto &e : fs::recursive_directory_iterator(argv[i]))
                if (e.is_regular_file())
                    replay(e.path());
        } else if (fs::exists(argv[i])) {
            replay(argv[i]);
        }
    }
    std::printf("replayed %zu inputs\n", count);
    return count ? 0 : 1;
}
