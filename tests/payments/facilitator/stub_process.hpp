#pragma once
// The node stub facilitator (tests/payments/node/stub_facilitator.mjs) as a child process of a test,
// and exact-EVM payments signed for it by a viem account (tests/payments/node/typed_data_check.mjs).
// Node and the pinned packages are required: start() and sign_exact_evm() say what is missing.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace qel::test {

class StubFacilitatorProcess {
public:
    // Starts the stub on a free port with its ledger in `ledger_dir` and the options of its command line
    // (`--token`, `--repeat-settle`, ...); an empty error text on success.
    bool start(const std::filesystem::path& ledger_dir, const std::vector<std::string>& options, std::string& error);
    ~StubFacilitatorProcess();

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    uint16_t port() const noexcept { return port_; }
    // Settled authorizations: the ledger's files.
    int transfers() const;
    ChildProcess& child() { return child_; }

private:
    std::filesystem::path ledger_;
    ChildProcess child_;
    uint16_t port_ = 0;
};

// The payer of sign_exact_evm: the account of private key 1.
inline constexpr const char* kStubPayerKey = "0x0000000000000000000000000000000000000000000000000000000000000001";
inline constexpr const char* kStubPayerAddress = "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf";

// The signature of the kStubPayerKey account over the EIP-712 typed data in `typed_data_json`, or an
// empty text with `error` set.
std::string sign_typed_data(const std::string& typed_data_json, const std::filesystem::path& work_dir,
                            std::string& error);

}  // namespace qel::test
