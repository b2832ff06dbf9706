#include "platform/exec/buffers.hpp"
#include "zarn4/transports/base/ctr_async_conn.hpp"
#include "zarn4/transports/zarn2/zarn2.hpp"

namespace zarn4::transports::zarn2 {

namespace exec = platform::exec;
using base::Result;
using base::Status;
using exec::AsyncConnPtr;
using exec::Buffer;
using exec::Task;

namespace {

// As readFull into a buffer that is dropped, held only while some bytes have arrived.
Task<Status> skip(exec::AsyncConn& c, std::size_t n) {
  for (std::size_t done = 0; done < n;) {
    CO_TRY(co_await c.readable());
    Buffer sink(n - done);
    auto got = co_await c.read({sink.data(), n - done});
    if (!got) co_return base::fail(got.error().isEof() && done > 0 ? base::Error::unexpectedEof() : got.error());
    done += *got;
  }
  co_return Status{};
}

Task<Result<AsyncConnPtr>> handshake(AsyncConnPtr conn, bool isInitiator, base::Duration timeout) {
  CO_TRY(conn->setDeadline(base::deadlineIn(timeout)));
  Handshake hs(isInitiator);
  {
    auto hello = hs.hello();
    CO_TRY(hello);
    CO_TRY(co_await conn->write(*hello));
  }
  std::uint8_t peer[kSeedLength + kHeaderLength];
  CO_TRY(co_await exec::readFull(*conn, peer));
  auto padLen = hs.peerHello(peer);
  CO_TRY(padLen);
  CO_TRY(co_await skip(*conn, *padLen));
  CO_TRY(conn->setDeadline(base::kNoDeadline));
  co_return std::make_shared<CtrAsyncConn>(std::move(conn), hs.takeTx(), hs.takeRx());
}

}  // namespace

Task<Result<AsyncConnPtr>> serverHandshakeAsync(AsyncConnPtr conn, base::Duration timeout) {
  return handshake(std::move(conn), false, timeout);
}

Task<Result<AsyncConnPtr>> clientHandshakeAsync(AsyncConnPtr conn, base::Duration timeout) {
  return closingOnFailure(conn, handshake(conn, true, timeout));
}

}  // namespace zarn4::transports::zarn2
