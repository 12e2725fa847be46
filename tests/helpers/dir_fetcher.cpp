// A mesh node in a process of its own that fetches a directory tree, for tests that kill a fetch at
// random points.
//
//   dir_fetcher <seed byte, decimal>
//
// Builds a node on 127.0.0.1 (the test suite's pre-shared key, identity from the seed byte) with a
// blob transfer engine and prints
//   NODE <port> <node id, decimal> <static public key, 64 hex>
// Then reads commands on standard input, one per line:
//   ACCEPT <node id>                       waits for that node's handshake; prints ACCEPTING, then ACCEPTED or FAILED
//   START                                  starts the node; prints STARTED
//   FETCH <source id> <ref hex> <dest>     prints FETCHING, fetches the tree from the source into dest,
//                                          then prints DONE <files> <bytes> or FAILED <text>
// End of input shuts the node down and exits.

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "base/hex.hpp"
#include "dataforts/dir/fetch.hpp"
#include "helpers/blob_node_process.hpp"
#include "runtime/runtime.hpp"
#include "support/exit_reason.hpp"
#include "zere/blob/chunk_source.hpp"
#include "zere/blob/node_link.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"

using namespace qel;

int main(int argc, char** argv) {
    qel::test::report_exit_reasons("dir_fetcher");
    if (argc != 2) {
        std::fprintf(stderr, "usage: dir_fetcher <seed byte>\n");
        return 2;
    }
    auto runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2, .thread_name = "qel-fetcher"});
    auto node = test::make_blob_node(*runtime, static_cast<uint8_t>(std::stoi(argv[1])));
    if (!node) return 1;
    (void)zere::blob::serve_blob_transfer(*node, std::make_shared<zere::blob::MemoryChunkStore>());
    test::print_node_line(*node);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (test::answer_shared_command(line, *runtime, *node)) continue;
        if (line.starts_with("FETCH ")) {
            std::istringstream in(line.substr(6));
            uint64_t source = 0;
            std::string ref_hex, dest;
            in >> source >> ref_hex;
            std::getline(in >> std::ws, dest);
            auto ref_bytes = hex_decode(ref_hex);
            auto ref = ref_bytes ? dataforts::BlobRef::from_bytes(*ref_bytes)
                                 : dataforts::BlobResult<std::optional<dataforts::BlobRef>>{};
            if (!ref_bytes || !ref || !*ref) {
                std::printf("FAILED bad reference\n");
            } else {
                std::printf("FETCHING\n");
                std::fflush(stdout);
                auto r = rt::block_on(runtime->handle(), dataforts::dir::fetch_dir_tree(node, **ref, source, dest));
                if (r && *r)
                    std::printf("DONE %llu %llu\n", static_cast<unsigned long long>((*r)->files_written),
                                static_cast<unsigned long long>((*r)->bytes_written));
                else
                    std::printf("FAILED %s\n", r ? r->error().to_string().c_str() : r.error().to_string().c_str());
            }
        }
        std::fflush(stdout);
    }
    (void)rt::block_on(runtime->handle(), zere::node::shutdown(*node));
    node.reset();
    runtime->shutdown();
    return 0;
}
