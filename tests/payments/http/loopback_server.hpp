#pragma once
// A scripted HTTP server on 127.0.0.1 for the payment HTTP tests: it reads each request (head and a
// Content-Length body), records it, and answers what the script gives for it, on one connection at a
// time, closing each connection after its answer. It can also stay silent (accept, read, never answer)
// or cut its answer short (write part of it, then close), or keep a connection for the next request. A trap mode
// accepts and records connections and answers nothing, for proxies that must never be used.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::test {

struct ScriptedAnswer {
    std::string bytes;                 // what to write after the request was read
    bool silent = false;               // write nothing and keep the connection open until the server stops
    std::size_t cut_after = SIZE_MAX;  // close after this many bytes of `bytes`
    // Keep the connection after the answer (which must not say "Connection: close") and read the next
    // request from it, as a kept-alive HTTP/1.1 server does.
    bool keep_alive = false;
};

class LoopbackServer {
public:
    using Script = std::function<ScriptedAnswer(const std::string& request)>;

    explicit LoopbackServer(Script script);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    uint16_t port() const noexcept { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int connections() const noexcept { return connections_.load(); }
    // Silent connections the client closed (it gave up, or dropped the request).
    int abandoned() const noexcept { return abandoned_.load(); }
    std::vector<std::string> requests() const;

    // A complete answer: status line with `phrase`, the given extra headers, Content-Length (unless
    // `chunked`, which sends the body in chunks of `chunk` bytes) and Connection: close.
    static std::string answer(int status, const std::string& body, const std::string& extra_headers = "",
                              bool chunked = false, std::size_t chunk = 65536, const std::string& phrase = "X");

private:
    void run();

    Script script_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<int> abandoned_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens (bound, then closed).
uint16_t closed_loopback_port();

}  // namespace qel::test
