#pragma once
// The encrypted references: what a user who wants the bytes sealed on the wire would run instead of the
// mesh. A P-256 key and a self-signed certificate for "localhost" and 127.0.0.1 made at run time
// (OpenSSL), used by the gRPC-over-TLS reference of bench_rpc, and a TLS 1.3 copy over one loopback TCP
// connection that is kept across copies (the handshake is made once, as a long-lived link's is), with
// the cipher suite chosen: AES-256-GCM (OpenSSL's first choice) or ChaCha20-Poly1305 (the mesh's own
// cipher family).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "crypto/blake3.hpp"
#include "ratio.hpp"

namespace qel::bench {

// A private key and its self-signed certificate, both PEM.
struct TlsIdentity {
    std::string key_pem;
    std::string cert_pem;
    bool ok() const noexcept { return !key_pem.empty() && !cert_pem.empty(); }

    // Made once per process: P-256, valid for a day, subject and alternative names localhost / 127.0.0.1.
    static const TlsIdentity& local() {
        static const TlsIdentity id = make();
        return id;
    }

private:
    static std::string pem_of(BIO* bio) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
    }

    static TlsIdentity make() {
        TlsIdentity out;
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
        std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
        if (!key || !cert) return out;
        X509* x = cert.get();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), -60);
        X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
        X509_set_pubkey(x, key.get());
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        X509_set_issuer_name(x, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                                  std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
            if (!ext) return out;
            X509_add_ext(x, ext, -1);
            X509_EXTENSION_free(ext);
        }
        if (X509_sign(x, key.get(), EVP_sha256()) == 0) return out;
        std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new(BIO_s_mem()), BIO_free),
            cb(BIO_new(BIO_s_mem()), BIO_free);
        if (!PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ||
            !PEM_write_bio_X509(cb.get(), x))
            return out;
        out.key_pem = pem_of(kb.get());
        out.cert_pem = pem_of(cb.get());
        return out;
    }
};

// TLS 1.3 cipher suites of the copy.
inline constexpr const char* kTlsAes256Gcm = "TLS_AES_256_GCM_SHA384";
inline constexpr const char* kTlsChaCha20Poly1305 = "TLS_CHACHA20_POLY1305_SHA256";

// One TLS 1.3 connection over loopback TCP, both ends in this process, made at construction and kept:
// `copy` sends a buffer from a writer thread (1 MiB SSL_write calls, TLS's own 16 KiB records) while
// the caller reads it into `sink`. The client checks the server's certificate against the identity.
class LoopbackTls {
public:
    explicit LoopbackTls(const char* suite) {
        const TlsIdentity& id = TlsIdentity::local();
        if (!id.ok()) return;
        server_ctx_ = SSL_CTX_new(TLS_server_method());
        client_ctx_ = SSL_CTX_new(TLS_client_method());
        if (!server_ctx_ || !client_ctx_) return;
        for (SSL_CTX* c : {server_ctx_, client_ctx_}) {
            SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
            SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
            if (SSL_CTX_set_ciphersuites(c, suite) != 1) return;
        }
        {
            std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(id.key_pem.data(), -1), BIO_free);
            std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(id.cert_pem.data(), -1), BIO_free);
            std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
                PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
            std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr),
                                                             X509_free);
            if (!key || !cert || SSL_CTX_use_certificate(server_ctx_, cert.get()) != 1 ||
                SSL_CTX_use_PrivateKey(server_ctx_, key.get()) != 1 ||
                X509_STORE_add_cert(SSL_CTX_get_cert_store(client_ctx_), cert.get()) != 1)
                return;
            SSL_CTX_set_verify(client_ctx_, SSL_VERIFY_PEER, nullptr);
        }
        const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 1) != 0 ||
            ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            if (lfd >= 0) ::close(lfd);
            return;
        }
        bool client_ok = false;
        std::thread client([&] {
            wfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(wfd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return;
            writer_ = SSL_new(client_ctx_);
            SSL_set_fd(writer_, wfd_);
            SSL_set_tlsext_host_name(writer_, "localhost");
            SSL_set1_host(writer_, "localhost");
            client_ok = SSL_connect(writer_) == 1;
        });
        rfd_ = ::accept(lfd, nullptr, nullptr);
        ::close(lfd);
        bool server_ok = false;
        if (rfd_ >= 0) {
            reader_ = SSL_new(server_ctx_);
            SSL_set_fd(reader_, rfd_);
            server_ok = SSL_accept(reader_) == 1;
        }
        client.join();
        ok_ = client_ok && server_ok && SSL_version(reader_) == TLS1_3_VERSION &&
              std::string(SSL_CIPHER_get_name(SSL_get_current_cipher(reader_))) == suite;
    }
    LoopbackTls(const LoopbackTls&) = delete;
    LoopbackTls& operator=(const LoopbackTls&) = delete;
    ~LoopbackTls() {
        for (SSL* s : {writer_, reader_})
            if (s) SSL_free(s);
        for (int fd : {wfd_, rfd_})
            if (fd >= 0) ::close(fd);
        for (SSL_CTX* c : {server_ctx_, client_ctx_})
            if (c) SSL_CTX_free(c);
    }
    bool ok() const noexcept { return ok_; }

    // Copies `n` bytes of `data` into `sink` (room for `n`) over the kept connection; returns how many
    // arrived (less than `n` when the connection failed; it is not used again then).
    size_t copy(const uint8_t* data, size_t n, uint8_t* sink) {
        if (!ok_) return 0;
        std::thread writer([&] {
            for (size_t off = 0; off < n;) {
                const int w = SSL_write(writer_, data + off, static_cast<int>(std::min<size_t>(1u << 20, n - off)));
                if (w <= 0) break;
                off += static_cast<size_t>(w);
            }
        });
        size_t got = 0;
        while (got < n) {
            const int r = SSL_read(reader_, sink + got, static_cast<int>(std::min<size_t>(1u << 30, n - got)));
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        if (got != n) {  // the writer may be blocked on a full socket: end it
            ok_ = false;
            ::shutdown(rfd_, SHUT_RDWR);
        }
        writer.join();
        return got;
    }

private:
    SSL_CTX* server_ctx_ = nullptr;
    SSL_CTX* client_ctx_ = nullptr;
    SSL* writer_ = nullptr;
    SSL* reader_ = nullptr;
    int wfd_ = -1;
    int rfd_ = -1;
    bool ok_ = false;
};

// The body of a copy benchmark: `data` copied into a buffer of its size by `link` (a LoopbackTcp or a
// LoopbackTls made before, so a kept connection's handshake is not in the figures) every iteration;
// sets the rate and the processor time per byte of the whole process (both ends). One copy runs before
// the measured ones, as a long-running process's link has: the sink's pages are touched and the
// allocator has settled before the clock starts. With `hash`, the reading thread also takes one
// BLAKE3 pass over the bytes it received and checks it against the content's, which is what a
// content-addressed fetch must do at least.
template <class Link>
void run_copies(benchmark::State& state, Link& link, const std::vector<uint8_t>& data, bool hash = false) {
    if (!link.ok()) return state.SkipWithError("connection failed");
    std::vector<uint8_t> sink(data.size());
    if (link.copy(data.data(), data.size(), sink.data()) != data.size()) return state.SkipWithError("warm copy short");
    const auto expected = crypto::blake3_hash(std::span<const uint8_t>(data));
    const CpuPerByte cpu;
    for (auto _ : state) {
        if (link.copy(data.data(), data.size(), sink.data()) != data.size()) return state.SkipWithError("copy short");
        if (hash && crypto::blake3_hash(std::span<const uint8_t>(sink)) != expected)
            return state.SkipWithError("hash mismatch");
        benchmark::DoNotOptimize(sink.data());
    }
    cpu.report(state, static_cast<double>(state.iterations()) * static_cast<double>(data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

}  // namespace qel::bench
