/*
 * Keeps one process-wide map from a transport's name to its shared object. Register adds to it,
 * Get and Transports read it, and all three hold gMu while they touch it. The built-in transports
 * can be found only after Init has registered them.
 */
#include "zarn4/transports/registry.hpp"

#include <map>
#include <mutex>

#include "zarn4/transports/drovik/drovik.hpp"
#include "zarn4/transports/ossellite/ossellite.hpp"
#include "zarn4/transports/zarn2/zarn2.hpp"
#include "zarn4/transports/zarn3/zarn3.hpp"
#include "zarn4/transports/zarn4/zarn4.hpp"

namespace zarn4::transports {
namespace {

std::mutex gMu;
// The returned reference is unguarded, so gMu must be held for as long as it is used.
std::map<std::string, TransportPtr>& registry() {
  static std::map<std::string, TransportPtr> m;
  return m;
}

}  // namespace

base::Status Register(TransportPtr t) {
  // The name is copied out first, because t is moved from in the try_emplace below.
  std::string name = t->Name();
  std::lock_guard lk(gMu);
  // On a duplicate name the first entry stays as it was.
  auto [it, inserted] = registry().try_emplace(name, std::move(t));
  if (!inserted) return base::fail("transport '" + name + "' already registered");
  return {};
}

std::vector<std::string> Transports() {
  std::lock_guard lk(gMu);
  std::vector<std::string> names;
  names.reserve(registry().size());
  for (const auto& [name, t] : registry()) names.push_back(name);
  return names;
}

TransportPtr Get(const std::string& name) {
  std::lock_guard lk(gMu);
  auto it = registry().find(name);
  return it == registry().end() ? nullptr : it->second;
}

// A failure leaves the earlier registrations in place, so a second call fails at its first
// Register.
base::Status Init() {
  // In this order: ossel_lite, zarn2, zarn3, zarn4, drovik.
  TRY(Register(ossellite::newTransport()));
  TRY(Register(zarn2::newTransport()));
  TRY(Register(zarn3::newTransport()));
  TRY(Register(std::make_shared<zarn4::Transport>()));
  TRY(Register(drovik::newTransport()));
  return {};
}

}  // namespace zarn4::transports
