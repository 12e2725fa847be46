#pragma once
// Whole files for tests: what a file holds, as text (empty where it cannot be read), and a file
// written from text, replacing what it held.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace qel::test {

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace qel::test
