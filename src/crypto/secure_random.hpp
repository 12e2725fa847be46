#pragma once
// Secret material drawn from the operating system's random generator. The draw does not fail: when
// the generator does, the process prints the caller's one-line "FATAL: ..." text (its "{}" replaced by
// the generator's error) and ends at once, since going on would produce a weak or predictable secret.

#include <cstdint>
#include <span>
#include <string_view>

namespace qel::crypto {

void fill_secret_random(std::span<uint8_t> out, std::string_view fatal_template) noexcept;

}  // namespace qel::crypto
