/*
 * Gives HTTP clients ASCII case folding for header names, a set of open connections that another
 * thread can close at once, and a size-capped read of a whole body.
 */
#include "platform/http/http.hpp"

#include <algorithm>

namespace platform::http {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lc = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lc(x) == lc(y);
         });
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

base::Error errCanceled() { return base::Error("http: request canceled", base::ErrorKind::canceled); }

// The flag is tested under the same lock as the insert, so a connection is either in the list when
// cancelAll swaps it out or refused here; canceled_ never goes back to false.
bool ConnSet::add(const net::ConnPtr& c) {
  {
    std::lock_guard lk(mu_);
    if (!canceled_) {
      conns_.push_back(c);
      return true;
    }
  }
  (void)c->close();
  return false;
}

void ConnSet::remove(const net::ConnPtr& c) {
  std::lock_guard lk(mu_);
  std::erase(conns_, c);
}

void ConnSet::cancelAll() {
  std::vector<net::ConnPtr> conns;
  {
    std::lock_guard lk(mu_);
    canceled_ = true;
    // Taken out under the lock and closed after it, so no close() runs with mu_ held.
    conns.swap(conns_);
  }
  for (auto& c : conns) (void)c->close();
}

bool ConnSet::canceled() const {
  std::lock_guard lk(mu_);
  return canceled_;
}

base::Result<base::Bytes> readAll(Body& body, std::size_t limit) {
  base::Bytes out;
  base::Bytes buf(16384);
  for (;;) {
    auto n = body.read(buf);
    if (!n) {
      body.close();
      if (n.error().isEof()) return out;
      return base::fail(n.error());
    }
    // Checked before the insert, so out never exceeds limit: with limit 10, ten bytes pass and an
    // eleventh fails.
    if (out.size() + *n > limit) {
      body.close();
      return base::fail("http: body larger than " + std::to_string(limit) + " bytes");
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

}  // namespace platform::http
