#include "payments/http/client.hpp"

#include <curl/curl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/secure.hpp"
#include "base/text.hpp"
#include "payments/http/url.hpp"
#include "platform/fs.hpp"
#include "runtime/sync.hpp"

namespace qel::payments::http {

bool valid_header(std::string_view name, std::string_view value) noexcept {
    if (name.empty()) return false;
    for (char ch : name) {
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
        if (!token) return false;
    }
    for (char ch : value) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

namespace detail {

// One request's state, shared by the task that waits on it and the engine thread that drives it.
// The fields under `mutex` cross threads; the curl handles belong to the engine thread alone.
class Transfer {
public:
    // The engine thread releases the curl handles when it removes the transfer; this is the fallback for
    // a transfer that never reached it, or that the engine dropped when it stopped (its thread is gone).
    ~Transfer() { release_curl(); }

    void release_curl() {
        if (easy) curl_easy_cleanup(easy);
        easy = nullptr;
        // The header lines may hold a credential: wiped before they are freed.
        for (curl_slist* h = headers_list; h != nullptr; h = h->next) qel::secure_zero(h->data, std::strlen(h->data));
        if (headers_list) curl_slist_free_all(headers_list);
        headers_list = nullptr;
        if (resolve_list) curl_slist_free_all(resolve_list);
        resolve_list = nullptr;
    }

    std::mutex mutex;
    rt::Notify notify;
    bool headers_ready = false;
    int status = 0;
    Headers headers;
    std::optional<uint64_t> content_length;
    bool chunked = false;
    bool want_chunk = false;
    bool chunk_ready = false;
    std::string chunk;
    bool done = false;
    CURLcode result = CURLE_OK;
    std::string policy_refusal;  // set when an address was refused at the socket

    // Engine thread only.
    CURL* easy = nullptr;
    curl_slist* headers_list = nullptr;
    curl_slist* resolve_list = nullptr;
    bool in_multi = false;
    char errbuf[CURL_ERROR_SIZE] = {};
    DestinationPolicy policy = DestinationPolicy::PublicOnly;

    // Immutable after setup.
    std::string method;
    std::string url;
    std::string body;
};

class Engine {
public:
    static Result<std::shared_ptr<Engine>, PaymentError> create() {
        auto e = std::shared_ptr<Engine>(new Engine());
        e->multi_ = curl_multi_init();
        if (e->multi_ == nullptr)
            return std::unexpected(PaymentError::setup("http client build: curl_multi_init failed"));
        e->thread_ = std::thread([raw = e.get()] { raw->run(); });
        return e;
    }

    ~Engine() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        curl_multi_wakeup(multi_);
        if (thread_.joinable()) thread_.join();
        for (auto& [easy, t] : live_) curl_multi_remove_handle(multi_, easy);
        live_.clear();
        queue_.clear();
        curl_multi_cleanup(multi_);
    }

    void add(std::shared_ptr<Transfer> t) { command(Command::Add, std::move(t)); }
    void remove(std::shared_ptr<Transfer> t) { command(Command::Remove, std::move(t)); }
    void unpause(std::shared_ptr<Transfer> t) { command(Command::Unpause, std::move(t)); }

private:
    enum class Command { Add, Remove, Unpause };

    Engine() = default;

    void command(Command c, std::shared_ptr<Transfer> t) {
        {
            std::lock_guard lock(mutex_);
            queue_.emplace_back(c, std::move(t));
        }
        curl_multi_wakeup(multi_);
    }

    static void finish(Transfer& t, CURLcode code) {
        {
            std::lock_guard lock(t.mutex);
            t.done = true;
            t.result = code;
        }
        t.notify.notify_one();
    }

    void run() {
        pthread_setname_np(pthread_self(), "qel-http");
        for (;;) {
            std::vector<std::pair<Command, std::shared_ptr<Transfer>>> work;
            {
                std::lock_guard lock(mutex_);
                if (stop_) return;
                work.swap(queue_);
            }
            for (auto& [c, t] : work) {
                switch (c) {
                    case Command::Add:
                        if (curl_multi_add_handle(multi_, t->easy) == CURLM_OK) {
                            t->in_multi = true;
                            live_[t->easy] = t;
                        } else {
                            finish(*t, CURLE_FAILED_INIT);
                        }
                        break;
                    case Command::Remove:
                        if (t->in_multi) {
                            curl_multi_remove_handle(multi_, t->easy);
                            t->in_multi = false;
                            live_.erase(t->easy);
                        }
                        // An easy handle is only ever touched by this thread while the engine runs.
                        t->release_curl();
                        break;
                    case Command::Unpause:
                        if (t->in_multi) curl_easy_pause(t->easy, CURLPAUSE_CONT);
                        break;
                }
            }
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                auto it = live_.find(msg->easy_handle);
                if (it == live_.end()) continue;
                std::shared_ptr<Transfer> t = it->second;
                const CURLcode code = msg->data.result;
                curl_multi_remove_handle(multi_, t->easy);
                t->in_multi = false;
                live_.erase(it);
                finish(*t, code);
            }
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    CURLM* multi_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    bool stop_ = false;
    std::vector<std::pair<Command, std::shared_ptr<Transfer>>> queue_;
    std::map<CURL*, std::shared_ptr<Transfer>> live_;  // engine thread only
};

}  // namespace detail

namespace {

using detail::Transfer;

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * n);
    bool ready = false;
    {
        std::lock_guard lock(t->mutex);
        if (line.starts_with("HTTP/")) {
            // A new answer (an interim 1xx is followed by the real one): start over.
            t->headers.clear();
            t->content_length.reset();
            t->chunked = false;
            const std::size_t sp = line.find(' ');
            t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
        } else if (trim(line).empty()) {
            if (t->status >= 200 && !t->headers_ready) {
                t->headers_ready = true;
                if (t->chunked) t->content_length.reset();
                ready = true;
            }
        } else {
            const std::size_t colon = line.find(':');
            if (colon != std::string_view::npos) {
                std::string name(trim(line.substr(0, colon)));
                std::string value(trim(line.substr(colon + 1)));
                if (iequals(name, "content-length")) {
                    if (auto v = parse_decimal_u64(value)) t->content_length = *v;
                } else if (iequals(name, "transfer-encoding")) {
                    t->chunked = true;
                }
                t->headers.emplace_back(std::move(name), std::move(value));
            }
        }
    }
    if (ready) t->notify.notify_one();
    return size * n;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    {
        std::lock_guard lock(t->mutex);
        if (!t->want_chunk) return CURL_WRITEFUNC_PAUSE;
        t->chunk.assign(data, size * n);
        t->chunk_ready = true;
        t->want_chunk = false;
    }
    t->notify.notify_one();
    return size * n;
}

curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    const std::optional<IpAddress> ip = IpAddress::from_sockaddr(&address->addr);
    if (!ip || !admits(t->policy, *ip)) {
        std::lock_guard lock(t->mutex);
        t->policy_refusal = fmt::format("destination policy ({}) refuses the address `{}`", display_name(t->policy),
                                        ip ? ip->to_string() : std::string("?"));
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The URL as messages show it: without the user information of its authority, which may hold a password.
std::string shown_url(std::string_view url) {
    const std::size_t start = url.find("://");
    if (start == std::string_view::npos) return std::string(url);
    const std::size_t end = url.find_first_of("/?#", start + 3);
    const std::size_t at = url.substr(0, end).rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(url);
    return std::string(url.substr(0, start + 3)) + std::string(url.substr(at + 1));
}

// libcurl's limit of one header line (CURL_MAX_HTTP_HEADER).
constexpr std::size_t kMaxHeaderBytes = std::size_t{100} * 1024;

HttpError make_error(HttpError::Kind kind, const Transfer& t, std::string_view what) {
    return HttpError{kind, fmt::format("{} {}: {}", t.method, shown_url(t.url), what)};
}

// The failure of a finished transfer, sorted for the caller: `after_headers` tells a body that broke off
// from an exchange that failed before its answer.
HttpError transfer_error(const Transfer& t, CURLcode code, bool after_headers) {
    std::string what = curl_easy_strerror(code);
    if (t.errbuf[0] != '\0') what += fmt::format(" ({})", t.errbuf);
    if (!t.policy_refusal.empty()) {
        HttpError e = make_error(HttpError::Kind::Policy, t, t.policy_refusal);
        e.address_refused = true;
        return e;
    }
    // libcurl gives up on a header line longer than it keeps with its out-of-memory code: once an
    // answer's status line arrived, that is what it means.
    if (code == CURLE_OUT_OF_MEMORY && t.status != 0 && !after_headers)
        return make_error(HttpError::Kind::Send, t,
                          fmt::format("a response header exceeded the {}-byte limit of one header", kMaxHeaderBytes));
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return make_error(HttpError::Kind::Timeout, t, what);
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED: return make_error(HttpError::Kind::Connect, t, what);
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_OUT_OF_MEMORY:
        case CURLE_FAILED_INIT: return make_error(HttpError::Kind::Build, t, what);
        default: break;
    }
    return make_error(after_headers ? HttpError::Kind::Body : HttpError::Kind::Send, t, what);
}

// Removes the transfer from the engine when the waiting side goes away (an abandoned send, a dropped
// response).
struct TransferHold {
    std::shared_ptr<detail::Engine> engine;
    std::shared_ptr<Transfer> transfer;
    ~TransferHold() {
        if (engine && transfer) engine->remove(std::move(transfer));
    }
};

std::once_flag g_curl_init;

}  // namespace

HttpResponse::HttpResponse(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Transfer> transfer)
    : engine_(std::move(engine)), transfer_(std::move(transfer)) {
    std::lock_guard lock(transfer_->mutex);
    status_ = transfer_->status;
    headers_ = transfer_->headers;
    content_length_ = transfer_->content_length;
}

HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&& o) noexcept {
    if (this != &o) {
        if (engine_ && transfer_) engine_->remove(std::move(transfer_));
        engine_ = std::move(o.engine_);
        transfer_ = std::move(o.transfer_);
        status_ = o.status_;
        headers_ = std::move(o.headers_);
        content_length_ = o.content_length_;
    }
    return *this;
}

HttpResponse::~HttpResponse() {
    if (engine_ && transfer_) engine_->remove(std::move(transfer_));
}

rt::Task<Result<std::optional<std::string>, HttpError>> HttpResponse::next_chunk() {
    std::shared_ptr<Transfer> t = transfer_;
    if (!t) co_return std::optional<std::string>{};
    bool asked = false;
    for (;;) {
        {
            std::lock_guard lock(t->mutex);
            if (t->chunk_ready) {
                t->chunk_ready = false;
                co_return std::optional<std::string>(std::move(t->chunk));
            }
            if (t->done) {
                if (t->result == CURLE_OK) co_return std::optional<std::string>{};
                co_return std::unexpected(transfer_error(*t, t->result, true));
            }
            if (!asked) t->want_chunk = true;
        }
        if (!asked) {
            asked = true;
            engine_->unpause(t);
        }
        co_await t->notify.wait();
    }
}

HttpClient::HttpClient(HttpClientSettings settings, std::shared_ptr<detail::Engine> engine)
    : settings_(std::move(settings)), engine_(std::move(engine)), resolver_(settings_.policy, settings_.runtime) {}

HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>, PaymentError> HttpClient::build(HttpClientSettings settings) {
    std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (!settings.ca_file.empty()) {
        auto fd = platform::open_read_only(settings.ca_file);
        if (!fd)
            return std::unexpected(PaymentError::setup(
                fmt::format("http tls config: CA file `{}`: {}", settings.ca_file, fd.error().to_string())));
    }
    if (!settings.runtime) {
        auto shared = rt::shared_runtime();
        if (!shared) return std::unexpected(PaymentError::setup("http client build: " + shared.error().to_string()));
        settings.runtime = *shared;
    }
    auto engine = detail::Engine::create();
    if (!engine) return std::unexpected(engine.error());
    return std::make_shared<HttpClient>(std::move(settings), std::move(*engine));
}

rt::Task<Result<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
    auto t = std::make_shared<Transfer>();
    t->method = request.method;
    t->url = request.url;
    t->policy = settings_.policy;
    auto parsed = parse_url(request.url);
    if (!parsed)
        co_return std::unexpected(make_error(HttpError::Kind::Build, *t, "invalid URL: " + parsed.error().message));
    t->url = parsed->serialized;
    if (parsed->scheme != "http" && parsed->scheme != "https")
        co_return std::unexpected(
            make_error(HttpError::Kind::Build, *t, "unsupported scheme `" + parsed->scheme + "`"));
    if (!parsed->has_host) co_return std::unexpected(make_error(HttpError::Kind::Build, *t, "URL has no host"));
    for (const auto& [name, value] : request.headers) {
        if (!valid_header(name, value))
            co_return std::unexpected(make_error(
                HttpError::Kind::Build, *t, fmt::format("invalid header `{}`", valid_header(name, "") ? name : "?")));
    }

    // A host name is resolved here, under the policy; only its admitted addresses reach curl.
    const std::string bare(parsed->bare_host());
    if (!IpAddress::parse(bare)) {
        auto addrs = co_await resolver_.resolve(bare);
        if (!addrs) {
            HttpError e = make_error(HttpError::Kind::Policy, *t, addrs.error().message);
            e.address_refused = addrs.error().refused;
            co_return std::unexpected(std::move(e));
        }
        std::string entry = fmt::format("{}:{}:", bare, parsed->effective_port());
        for (std::size_t i = 0; i < addrs->size(); ++i) {
            const IpAddress& ip = (*addrs)[i];
            if (i) entry += ",";
            entry += ip.v6 ? "[" + ip.to_string() + "]" : ip.to_string();
        }
        t->resolve_list = curl_slist_append(nullptr, entry.c_str());
    }

    t->easy = curl_easy_init();
    if (t->easy == nullptr) co_return std::unexpected(make_error(HttpError::Kind::Build, *t, "curl_easy_init failed"));
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.request_timeout.count()));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
    if (settings_.policy != DestinationPolicy::Unrestricted) {
        curl_easy_setopt(e, CURLOPT_PROXY, "");
        curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    }
    if (!settings_.ca_file.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, settings_.ca_file.c_str());
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
    if (t->resolve_list) curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve_list);
    if (request.at_most_once) {
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    if (request.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
    }
    if (request.body) {
        t->body = std::move(*request.body);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    }
    // No "Expect: 100-continue" round trip before a large body.
    t->headers_list = curl_slist_append(t->headers_list, "Expect:");
    for (const auto& [name, value] : request.headers) {
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        t->headers_list = curl_slist_append(t->headers_list, line.c_str());
        qel::secure_zero(line.data(), line.size());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers_list);

    TransferHold hold{engine_, t};
    engine_->add(t);
    for (;;) {
        {
            std::lock_guard lock(t->mutex);
            if (t->headers_ready) break;
            if (t->done) {
                const CURLcode code = t->result;
                co_return std::unexpected(transfer_error(*t, code == CURLE_OK ? CURLE_GOT_NOTHING : code, false));
            }
        }
        co_await t->notify.wait();
    }
    hold.transfer.reset();
    co_return HttpResponse(engine_, std::move(t));
}

}  // namespace qel::payments::http
