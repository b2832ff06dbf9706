#pragma once
// Session tickets received from bridges, one per bridge address, each used at most once,
// kept in a small JSON file that is replaced atomically after every change.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "zarn4/transports/drovik/packet.hpp"

namespace zarn4::transports::drovik {

inline constexpr const char* kTicketFileName = "drovik_tickets.json";
inline constexpr std::int64_t kTicketLifetime = 7 * 24 * 3600;

struct Ticket {
  std::array<std::uint8_t, kTicketKeyLength> key{};
  std::array<std::uint8_t, kTicketLength> ticket{};
  std::int64_t issuedAt = 0;

  // now < issuedAt + lifetime, arranged so that no issuedAt read from the file can overflow.
  bool isValid(std::int64_t now) const { return now - kTicketLifetime < issuedAt; }
};

// The 144-byte payload of a ticket packet; "drovik: invalid serialized ticket" otherwise.
base::Result<Ticket> newTicket(base::ByteSpan payload, std::int64_t issuedAt);

class TicketStore final : public TicketSink {
 public:
  // Unix time in seconds.
  using Clock = std::function<std::int64_t()>;
  static std::int64_t systemNow();

  // An absent file gives an empty store; malformed JSON fails with
  // "failed to load ticket store '%s': '%s'"; members that do not hold a valid, unexpired
  // ticket are left out.
  static base::Result<std::shared_ptr<TicketStore>> load(const std::string& stateDir,
                                                         Clock now = systemNow);

  // Removes the address's ticket and rewrites the file; an expired ticket comes back as none.
  base::Result<std::optional<Ticket>> getTicket(const std::string& addr);
  // Replaces the address's ticket; a payload of the wrong size and a failed rewrite are
  // dropped silently.
  void storeTicket(const std::string& addr, base::ByteSpan payload) override;

  const std::string& filePath() const { return filePath_; }

 private:
  TicketStore(std::string path, Clock now) : filePath_(std::move(path)), now_(std::move(now)) {}
  base::Status serializeLocked();

  std::mutex mu_;
  const std::string filePath_;
  const Clock now_;
  std::map<std::string, Ticket> store_;
};

}  // namespace zarn4::transports::drovik
