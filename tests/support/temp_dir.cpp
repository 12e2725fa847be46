#include "support/temp_dir.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qel::test {

namespace {

std::filesystem::path parent_for(TempDir::Where where) {
    std::error_code ec;
    if (where == TempDir::Where::Memory && std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

}  // namespace

TempDir::TempDir(std::string_view prefix, Where where) {
    std::string tmpl = (parent_for(where) / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary directory " + tmpl + ": " + std::strerror(errno));
    path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

}  // namespace qel::test
