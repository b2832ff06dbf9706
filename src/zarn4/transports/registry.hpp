#pragma once
// Method name -> transport, guarded by one lock.

#include <string>
#include <vector>

#include "zarn4/transports/base/base.hpp"

namespace zarn4::transports {

// "transport '%s' already registered"
base::Status Register(TransportPtr t);
std::vector<std::string> Transports();
TransportPtr Get(const std::string& name);
// Registers the transports that exist, in the fixed order; the first failure is returned.
base::Status Init();

}  // namespace zarn4::transports
