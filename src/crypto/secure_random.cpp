#include "crypto/secure_random.hpp"
#include "platform/sys.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qel::crypto {

namespace {
[[noreturn]] void die(std::string_view fatal_template, int err) noexcept {
    std::string detail = fmt::format("{} (os error {})", std::strerror(err), err);
    std::string line;
    const size_t at = fatal_template.find("{}");
    if (at == std::string_view::npos) {
        line = std::string(fatal_template);
    } else {
        line = std::string(fatal_template.substr(0, at)) + detail + std::string(fatal_template.substr(at + 2));
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}
}  // namespace

void fill_secret_random(std::span<uint8_t> out, std::string_view fatal_template) noexcept {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = platform::sys::getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0) die(fatal_template, errno);
        if (got == 0) die(fatal_template, EIO);
        done += static_cast<size_t>(got);
    }
}

}  // namespace qel::crypto
