#pragma once
// The producer nonce: a 64-bit value that tells this producer's batches apart from another's, so that
// an adapter can recognise a batch it stored twice. Either one value per process, or kept across
// restarts in a 9-byte file (version byte 0x01, then the nonce little-endian).

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace qel::bus {

// Generated once per process; every bus without a nonce file uses it.
uint64_t process_producer_nonce();

// Reads the nonce from `path`, or creates the file with a new nonce when it does not exist. The error
// is the underlying failure's text.
Result<uint64_t, std::string> load_or_create_producer_nonce(const std::filesystem::path& path);

}  // namespace qel::bus
