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

// Why a nonce file could not be read or made: the system refused (Io, its text in `detail`), or the
// file is not a version 1 nonce file (its length, or its version byte, in `found`).
struct NonceFileError {
    enum class Kind { Io, BadLength, BadVersion };
    Kind kind = Kind::Io;
    std::string path;    // BadLength, BadVersion
    uint64_t found = 0;  // BadLength: the file's length; BadVersion: its first byte
    std::string detail;  // Io

    static NonceFileError io(std::string detail) { return {Kind::Io, {}, 0, std::move(detail)}; }
    std::string to_string() const;
};

// Reads the nonce from `path`, or creates the file with a new nonce when it does not exist.
Result<uint64_t, NonceFileError> load_or_create_producer_nonce(const std::filesystem::path& path);

}  // namespace qel::bus
