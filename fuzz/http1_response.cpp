// HTTP/1.1 responses as the polling client reads them: status line, headers, Content-Length,
// chunked and read-to-close bodies, cut into reads of any size. Parsing ends with a response
// or an error value; a body never holds more bytes than the peer sent.
#include <memory>

#include "fuzz/common/fuzz.hpp"
#include "platform/http/http1.hpp"

namespace http = platform::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::size_t chunk = in.u16() % 4096 + 1;
  const bool head = in.byte() == 0xff;
  auto script = in.rest();
  auto conn = std::make_shared<fuzz::ScriptConn>(script, chunk);
  auto r = http::readResponse(conn, head);
  if (!r) return 0;
  FUZZ_CHECK(r->status >= 100 && r->status <= 999);
  auto body = http::readAll(*r->body, 1 << 20);
  if (body) FUZZ_CHECK(body->size() <= script.size());
  FUZZ_CHECK(conn->consumed() <= script.size());
  return 0;
}
