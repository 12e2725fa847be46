#include "payments/facilitator/stub_process.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

namespace qel::test {

namespace {
const std::filesystem::path kNodeDir = std::filesystem::path(QEL_SOURCE_DIR) / "tests/payments/node";

std::string node_binary(std::string& error) {
    std::string node = run_capture("command -v node | tr -d '\\n'");
    if (node.empty()) error = "node is required for the payment tests (scripts/deps.sh installs it)";
    if (!std::filesystem::exists(kNodeDir / "node_modules"))
        error = "tests/payments/node/node_modules is missing: run scripts/deps.sh (npm ci)";
    return error.empty() ? node : std::string();
}
}  // namespace

bool StubFacilitatorProcess::start(const std::filesystem::path& ledger_dir, const std::vector<std::string>& options,
                                   std::string& error) {
    const std::string node = node_binary(error);
    if (node.empty()) return false;
    ledger_ = ledger_dir;
    std::vector<std::string> args{(kNodeDir / "stub_facilitator.mjs").string(), "--ledger", ledger_dir.string()};
    args.insert(args.end(), options.begin(), options.end());
    child_ = ChildProcess(node, args, ChildPipes{.input = true, .output = true});
    auto line = child_.read_line(std::chrono::seconds(30));
    if (!line || !line->starts_with("port ")) {
        error = "the stub facilitator did not start";
        return false;
    }
    port_ = static_cast<uint16_t>(std::stoi(line->substr(5)));
    return true;
}

StubFacilitatorProcess::~StubFacilitatorProcess() {
    if (!child_.started()) return;
    child_.close_input();
    if (!child_.wait_for(std::chrono::seconds(5))) child_.kill();
}

int StubFacilitatorProcess::transfers() const {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(ledger_, ec)) n += e.path().extension() == ".json";
    return n;
}

std::string sign_typed_data(const std::string& typed_data_json, const std::filesystem::path& work_dir,
                            std::string& error) {
    if (node_binary(error).empty()) return {};
    const auto file = work_dir / "typed_data_to_sign.json";
    std::ofstream(file) << typed_data_json;
    int status = 0;
    const std::string out = run_capture(
        "node " + (kNodeDir / "typed_data_check.mjs").string() + " " + file.string() + " " + kStubPayerKey + " 2>&1",
        &status);
    if (status != 0) {
        error = "typed_data_check.mjs failed: " + out;
        return {};
    }
    const auto signed_ = nlohmann::json::parse(out, nullptr, false);
    if (!signed_.is_object() || !signed_.contains("signature")) {
        error = "typed_data_check.mjs answered " + out;
        return {};
    }
    return signed_["signature"].get<std::string>();
}

}  // namespace qel::test
