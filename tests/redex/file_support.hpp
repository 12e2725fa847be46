#pragma once
// Helpers of the RedEX file tests: a scratch directory, raw file bytes, idx/ts records, a runtime.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fault_seam.hpp"
#include "redex/disk/layout.hpp"
#include "redex/file.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace qel::redex::test {

namespace fs = std::filesystem;

class ScratchDir {
public:
    const fs::path& path() const { return dir_.path; }

private:
    qel::test::TempDir dir_{"qel-redex"};
};

inline std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& p, const std::vector<uint8_t>& b) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline uint64_t file_len(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? UINT64_MAX : n;
}

inline std::vector<uint8_t> idx_record(uint64_t seq, uint32_t offset, uint32_t len, uint32_t word) {
    auto r = disk::encode_idx_record({seq, offset, len, word});
    return {r.begin(), r.end()};
}

inline std::vector<uint8_t> le64(uint64_t v) {
    std::vector<uint8_t> out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return out;
}

inline void append_to(std::vector<uint8_t>& a, const std::vector<uint8_t>& b) { a.insert(a.end(), b.begin(), b.end()); }

inline std::shared_ptr<rt::Runtime> small_runtime() {
    rt::RuntimeOptions o;
    o.worker_threads = 2;
    o.thread_name = "redex-test";
    auto r = rt::Runtime::create(o);
    if (!r) throw std::runtime_error(r.error().to_string());
    return *r;
}

// The tests wait on effects of background tasks with a bound.
using qel::test::eventually;

inline std::string payload_text(const RedexEvent& e) { return std::string(e.payload.as_string_view()); }

// Disarms the fault seam when a test ends, whatever happened.
struct SeamGuard {
    ~SeamGuard() { platform::fault_seam_disarm_all(); }
};

inline RedexFileConfig persistent_config(FsyncPolicy p = FsyncPolicy::never()) {
    RedexFileConfig c;
    c.persistent = true;
    c.fsync = p;
    return c;
}

}  // namespace qel::redex::test
