/*
 * Forwards to the platform's relay, so the proxy's handlers depend on this one function.
 */
#include "zarn4/zarn4proxy/copy_loop.hpp"

namespace zarn4::zarn4proxy {

base::Status copyLoop(const platform::net::ConnPtr& a, const platform::net::ConnPtr& b,
                      const platform::net::RelayOptions& opts) {
  return platform::net::relay(a, b, opts);
}

}  // namespace zarn4::zarn4proxy
