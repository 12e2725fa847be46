#pragma once
// Small helpers shared by the crypto tests: hex, files in a private temp directory, running tools.

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include "base/hex.hpp"

namespace qel::crypto::test {

inline std::vector<uint8_t> unhex(const std::string& s) {
    auto r = qel::hex_decode(s);
    if (!r) throw std::runtime_error("bad hex in test data: " + s);
    return *r;
}
inline std::string hex(std::span<const uint8_t> b) { return qel::hex_encode(b); }

// The input of the published BLAKE3 vectors: 0, 1, ..., 250, 0, 1, ...
inline std::vector<uint8_t> blake3_vector_input(size_t len) {
    std::vector<uint8_t> v(len);
    for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(i % 251);
    return v;
}

using qel::test::run_capture;

inline std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// A fresh directory under the system temp dir, removed with the object.
class TempDir {
public:
    const std::filesystem::path& path() const { return dir_.path; }
    std::filesystem::path write(const std::string& name, std::span<const uint8_t> data) const {
        auto p = dir_.path / name;
        std::ofstream f(p, std::ios::binary);
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        return p;
    }

private:
    qel::test::TempDir dir_{"qel-crypto"};
};

}  // namespace qel::crypto::test
