#pragma once
// A fresh directory for the targets that work on real files, removed with everything in it when the
// target is done with it. Memory-backed when there is one: opening a store syncs its directory, which
// on a disk costs more than everything else a run does. A directory that cannot be made stops the run
// where the engine sees it.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_input.hpp"

namespace qel::fuzz {

struct TempDir {
    // `prefix` starts the directory's name (prefix-XXXXXX).
    explicit TempDir(std::string_view prefix) {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
        char* made = ::mkdtemp(tmpl.data());
        require(made != nullptr);
        path = made;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::filesystem::path path;
};

}  // namespace qel::fuzz
