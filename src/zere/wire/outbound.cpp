#include "zere/wire/outbound.hpp"

#include "zere/wire/session.hpp"
#include "zere/wire/transport.hpp"

namespace qel::zere::relay {

Bytes outbound(const Session& session, Bytes datagram) {
    const auto& route = session.outbound_route();
    if (!route) return datagram;
    return routed_frame(*route, datagram.span());
}

bool is_relayed(const Session& session) noexcept { return session.outbound_route().has_value(); }

rt::Task<platform::OsResult<size_t>> send_sealed(Transport& transport, const Session& session, Bytes datagram,
                                                 platform::SocketAddr to) {
    // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
    Bytes framed = outbound(session, std::move(datagram));
    co_return co_await transport.send_to(std::move(framed), to);
}

}  // namespace qel::zere::relay
