// The corpus replayer of the everyday build: runs fuzz targets over their stored corpora, one input at a
// time, as libFuzzer does in regression mode. A crash or sanitizer report fails the run.
//
//   fuzz_replay <corpus root>[:<root>...] [target...]
//                                           every registered target (or the named ones) over the inputs
//                                           of <root>/<target>/* in every root given (a root without a
//                                           folder of the target adds nothing; all of them together
//                                           must hold at least one input)
//   fuzz_replay --list                      the registered target names
//   fuzz_replay --write-seeds <corpus root> writes each target's encoder-made seeds as
//                                           <corpus root>/<target>/seed-<n> (existing files are kept);
//                                           into build-fuzz/fuzz-corpus, then fuzz/pack.sh folds them
//                                           into the stored archives

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.hpp"

namespace {

std::map<std::string, qel::fuzz::TargetFn>& registry() {
    static std::map<std::string, qel::fuzz::TargetFn> targets;
    return targets;
}

std::map<std::string, qel::fuzz::SeedsFn>& seed_registry() {
    static std::map<std::string, qel::fuzz::SeedsFn> seeds;
    return seeds;
}

std::vector<uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

qel::fuzz::Registration::Registration(const char* name, TargetFn fn) noexcept { registry().emplace(name, fn); }

qel::fuzz::Registration::Registration(const char* name, SeedsFn fn) noexcept { seed_registry().emplace(name, fn); }

namespace {

int write_seeds(const std::filesystem::path& root) {
    for (const auto& [name, fn] : seed_registry()) {
        const auto dir = root / name;
        std::filesystem::create_directories(dir);
        const auto seeds = fn();
        for (size_t i = 0; i < seeds.size(); ++i) {
            const auto path = dir / ("seed-" + std::to_string(i));
            if (std::filesystem::exists(path)) continue;
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
        }
        std::printf("%s: %zu seeds\n", name.c_str(), seeds.size());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--write-seeds") return write_seeds(argv[2]);
    if (argc >= 2 && std::string(argv[1]) == "--list") {
        for (const auto& [name, fn] : registry()) std::printf("%s\n", name.c_str());
        return 0;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: fuzz_replay <corpus root>[:<root>...] [target...] | --list\n");
        return 2;
    }
    // The unpacked archive of a target, its kept fault inputs and any loose inputs not yet packed lie
    // in different roots (fuzz/CMakeLists.txt).
    std::vector<std::filesystem::path> roots;
    for (std::string_view rest = argv[1];;) {
        const auto colon = rest.find(':');
        if (!rest.substr(0, colon).empty()) roots.emplace_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    std::vector<std::string> names;
    for (int i = 2; i < argc; ++i) names.emplace_back(argv[i]);
    if (names.empty()) {
        for (const auto& [name, fn] : registry()) names.push_back(name);
    }
    int failures = 0;
    for (const auto& name : names) {
        auto it = registry().find(name);
        if (it == registry().end()) {
            std::fprintf(stderr, "no fuzz target named %s\n", name.c_str());
            ++failures;
            continue;
        }
        std::vector<std::filesystem::path> files;
        bool unreadable = false;
        for (const auto& root : roots) {
            const auto dir = root / name;
            std::error_code ec;
            if (!std::filesystem::exists(dir, ec)) continue;
            for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
                if (entry.is_regular_file()) files.push_back(entry.path());
            }
            if (ec) {
                std::fprintf(stderr, "%s: cannot read %s: %s\n", name.c_str(), dir.c_str(), ec.message().c_str());
                unreadable = true;
            }
        }
        // An empty or missing corpus would let the target pass without running: that is a failure.
        if (unreadable || files.empty()) {
            if (files.empty()) std::fprintf(stderr, "%s: no corpus in %s\n", name.c_str(), argv[1]);
            ++failures;
            continue;
        }
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            auto bytes = read_file(f);
            // A copy of exactly the input's size, so that a read past the end lands outside it under
            // AddressSanitizer (as in the engine, which also passes its own buffer).
            auto* copy = new uint8_t[bytes.empty() ? 1 : bytes.size()];
            std::copy(bytes.begin(), bytes.end(), copy);
            it->second(copy, bytes.size());
            delete[] copy;
        }
        std::printf("%s: %zu inputs\n", name.c_str(), files.size());
    }
    return failures == 0 ? 0 : 1;
}
