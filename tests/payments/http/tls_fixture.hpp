#pragma once
// A test CA made at test time with openssl, a server certificate for 127.0.0.1 signed by it, and the
// HTTPS server of tls_server.py serving with that certificate.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/process.hpp"

namespace qel::test {

class TlsServer {
public:
    // Empty error text on success.
    static std::unique_ptr<TlsServer> start(std::string& error);
    ~TlsServer();

    uint16_t port() const noexcept { return port_; }
    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::string ca_file() const { return (dir_ / "ca.pem").string(); }

private:
    std::filesystem::path dir_;
    ChildProcess child_;
    uint16_t port_ = 0;
};

}  // namespace qel::test
