/*
 * Keeps session tickets in a map keyed by address and mirrors that map to a JSON file. load()
 * fills the map before the store is handed out; from then on getTicket() and storeTicket() change
 * it under mu_ and have serializeLocked() rewrite the whole file before they release the lock.
 * Taking a ticket removes it whether or not it is still valid, which is what makes it single use.
 */
#include "zarn4/transports/drovik/ticket_store.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/encoding/encoding.hpp"
#include "platform/fs/fs.hpp"

namespace zarn4::transports::drovik {

namespace encoding = platform::encoding;

base::Result<Ticket> newTicket(base::ByteSpan payload, std::int64_t issuedAt) {
  // The fixed-length copies below rely on this exact size; it also rejects file entries that
  // decode to another length.
  if (payload.size() != kTicketPacketPayload) return base::fail("drovik: invalid serialized ticket");
  Ticket t;
  std::memcpy(t.key.data(), payload.data(), kTicketKeyLength);
  std::memcpy(t.ticket.data(), payload.data() + kTicketKeyLength, kTicketLength);
  t.issuedAt = issuedAt;
  return t;
}

std::int64_t TicketStore::systemNow() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

base::Result<std::shared_ptr<TicketStore>> TicketStore::load(const std::string& stateDir,
                                                              Clock now) {
  std::string path = platform::fs::join(stateDir, kTicketFileName);
  std::shared_ptr<TicketStore> ts(new TicketStore(path, std::move(now)));

  auto text = platform::fs::readFile(path);
  if (!text) {
    if (text.error().errnum() == ENOENT) return ts;
    return base::fail(text.error());
  }
  nlohmann::json doc;
  std::string why;
  try {
    doc = nlohmann::json::parse(*text);
    if (!doc.is_object()) why = fmt::format("cannot load a JSON {} as the ticket map", doc.type_name());
  } catch (const nlohmann::json::exception& e) {
    why = e.what();
  }
  if (!why.empty()) return base::fail(fmt::format("failed to load ticket store '{}': '{}'", path, why));

  std::int64_t t = ts->now_();
  // An entry that fails a check is skipped without failing the load. It stays in the file until
  // the next rewrite, which writes only what store_ holds.
  for (const auto& [addr, v] : doc.items()) {
    if (!v.is_object()) continue;
    auto kt = v.find("key-ticket");
    auto ia = v.find("issuedAt");
    if (kt == v.end() || !kt->is_string() || ia == v.end() || !ia->is_number_integer()) continue;
    auto raw = encoding::base32Decode(kt->get<std::string>(), encoding::kBase32Std);
    if (!raw) continue;
    auto ticket = newTicket(*raw, ia->get<std::int64_t>());
    // With a lifetime of 604800 seconds, a ticket issued at 1000000 passes at 1604799 and fails at
    // 1604800.
    if (!ticket || !ticket->isValid(t)) continue;
    ts->store_[addr] = *ticket;
  }
  return ts;
}

base::Status TicketStore::serializeLocked() {
  // Members sorted by name (std::map order), each value's members in their fixed order.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [addr, t] : store_) {
    base::Bytes raw(t.key.begin(), t.key.end());
    raw.insert(raw.end(), t.ticket.begin(), t.ticket.end());
    nlohmann::ordered_json entry;
    entry["key-ticket"] = encoding::base32Encode(raw, encoding::kBase32Std);
    entry["issuedAt"] = t.issuedAt;
    doc[addr] = std::move(entry);
  }
  // The replace handler keeps dump() from throwing on an address that is not valid UTF-8. Mode
  // 0600 limits the file, which holds keys, to its owner.
  return platform::fs::writeFileAtomic(
      filePath_, doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), 0600);
}

base::Result<std::optional<Ticket>> TicketStore::getTicket(const std::string& addr) {
  std::lock_guard lk(mu_);
  auto it = store_.find(addr);
  if (it == store_.end()) return std::optional<Ticket>();
  Ticket t = it->second;
  // Erased and written out before the ticket is handed over. If the rewrite fails the caller gets
  // the error and no ticket, since the old file could bring the same one back at the next load.
  store_.erase(it);
  auto st = serializeLocked();
  if (!st) return base::fail(st.error());
  if (!t.isValid(now_())) return std::optional<Ticket>();
  return std::optional<Ticket>(t);
}

void TicketStore::storeTicket(const std::string& addr, base::ByteSpan payload) {
  auto t = newTicket(payload, now_());
  if (!t) return;
  std::lock_guard lk(mu_);
  store_[addr] = *t;
  (void)serializeLocked();
}

}  // namespace zarn4::transports::drovik
