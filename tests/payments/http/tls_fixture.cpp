#include "payments/http/tls_fixture.hpp"

#include <unistd.h>

namespace qel::test {

std::unique_ptr<TlsServer> TlsServer::start(std::string& error) {
    auto s = std::unique_ptr<TlsServer>(new TlsServer());
    static int counter = 0;
    s->dir_ = std::filesystem::temp_directory_path() /
              ("qel_tls_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
    std::filesystem::create_directories(s->dir_);
    const std::string d = s->dir_.string();
    const std::string cmd =
        "cd '" + d +
        "' && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj '/CN=qel payments test CA' 2>&1 && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj '/CN=127.0.0.1' 2>&1 && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf 2>&1";
    int status = 0;
    const std::string out = run_capture(cmd, &status);
    if (status != 0) {
        error = "openssl could not make the test CA: " + out;
        return nullptr;
    }
    s->child_ = ChildProcess(
        QEL_PYTHON, {QEL_SOURCE_DIR "/tests/payments/http/tls_server.py", d + "/server.pem", d + "/server.key"},
        ChildPipes{.input = true, .output = true});
    auto line = s->child_.read_line(std::chrono::seconds(20));
    if (!line) {
        error = "the TLS test server did not start";
        return nullptr;
    }
    s->port_ = static_cast<uint16_t>(std::stoi(*line));
    return s;
}

TlsServer::~TlsServer() {
    child_.close_input();
    child_.wait_for(std::chrono::seconds(5));
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

}  // namespace qel::test
