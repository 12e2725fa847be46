// A mesh node in a process of its own holding blob chunks, for tests that kill a holder mid-read.
//
//   blob_holder <persistent dir> <seed byte, decimal>
//
// Builds a node on 127.0.0.1 (the test suite's pre-shared key, identity from the seed byte) with a
// persistent mesh blob adapter over <persistent dir> attached, and prints
//   NODE <port> <node id, decimal> <static public key, 64 hex>
// Then reads commands on standard input, one per line:
//   ACCEPT <node id>   waits for that node's direct handshake; prints ACCEPTING, then ACCEPTED or FAILED
//   START              starts the node; prints STARTED
// End of input (the test closing the pipe or going away) shuts the node down and exits.

#include <cstdio>
#include <iostream>
#include <string>

#include "dataforts/zere_adapter.hpp"
#include "helpers/blob_node_process.hpp"
#include "redex/manager.hpp"
#include "runtime/runtime.hpp"
#include "support/exit_reason.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"

using namespace qel;

int main(int argc, char** argv) {
    qel::test::report_exit_reasons("blob_holder");
    if (argc != 3) {
        std::fprintf(stderr, "usage: blob_holder <persistent dir> <seed byte>\n");
        return 2;
    }
    auto runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2, .thread_name = "qel-holder"});
    auto node = test::make_blob_node(*runtime, static_cast<uint8_t>(std::stoi(argv[2])));
    if (!node) return 1;
    auto adapter =
        dataforts::ZereBlobAdapter::create(redex::Redex::with_persistent_dir(argv[1]), "holder", {.persistent = true});
    adapter->attach(*node);
    test::print_node_line(*node);
    std::string line;
    while (std::getline(std::cin, line)) (void)test::answer_shared_command(line, *runtime, *node);
    (void)rt::block_on(runtime->handle(), zere::node::shutdown(*node));
    adapter.reset();
    node.reset();
    runtime->shutdown();
    return 0;
}
