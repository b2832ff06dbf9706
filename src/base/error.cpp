#include "base/error.hpp"

#include <cctype>
#include <cstring>

namespace base {

Error::Error(std::string text, ErrorKind kind) {
  auto r = std::make_shared<Rep>();
  r->kind = kind;
  r->text = std::move(text);
  rep_ = std::move(r);
}

// The kind stays generic, so kind() no longer shows a wrapped timeout, while
// is(ErrorKind::timeout) still finds it through the cause.
Error::Error(std::string text, Error cause) {
  auto r = std::make_shared<Rep>();
  r->text = std::move(text);
  r->cause = std::make_shared<const Error>(std::move(cause));
  rep_ = std::move(r);
}

Error::Error(std::string text, ErrorKind kind, Error cause) {
  auto r = std::make_shared<Rep>();
  r->kind = kind;
  r->text = std::move(text);
  r->cause = std::make_shared<const Error>(std::move(cause));
  rep_ = std::move(r);
}

// The shared errors below are never destroyed: a detached thread that wakes from a closed
// socket while the process exits still copies them.
Error Error::eof() {
  static const Error* e = new Error("EOF", ErrorKind::eof);
  return *e;
}
Error Error::unexpectedEof() {
  static const Error* e = new Error("unexpected EOF", ErrorKind::unexpected_eof);
  return *e;
}
Error Error::timeout() {
  static const Error* e = new Error("i/o timeout", ErrorKind::timeout);
  return *e;
}
Error Error::closed() {
  static const Error* e = new Error("use of closed network connection", ErrorKind::closed);
  return *e;
}
Error Error::canceled() {
  static const Error* e = new Error("operation was canceled", ErrorKind::canceled);
  return *e;
}
Error Error::protocol(std::string text) { return Error(std::move(text), ErrorKind::protocol); }
Error Error::needInput(std::string text) { return Error(std::move(text), ErrorKind::need_input); }

Error Error::errnoText(int errnum) {
  auto r = std::make_shared<Rep>();
  r->kind = ErrorKind::os;
  r->errnum = errnum;
  char buf[256];
  // This is the GNU strerror_r, whose returned pointer may lead to a static string instead of buf,
  // so only the result is read.
  std::string s = strerror_r(errnum, buf, sizeof buf);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  r->text = std::move(s);
  return Error(std::shared_ptr<const Rep>(std::move(r)));
}

Error Error::os(int errnum, std::string_view syscall) {
  Error bare = errnoText(errnum);
  // Copying the Rep keeps the os kind and the errno; only the text gains its prefix, as in
  // "connect: connection refused".
  auto r = std::make_shared<Rep>(*bare.rep_);
  r->text = std::string(syscall) + ": " + r->text;
  return Error(std::shared_ptr<const Rep>(std::move(r)));
}

Error Error::netOp(std::string op, std::string net, std::string source, std::string addr,
                   Error cause) {
  auto r = std::make_shared<Rep>();
  r->kind = ErrorKind::net_op;
  // The text must be complete before the parts and the cause are moved into the Rep: a moved-from
  // Error has no Rep left for text() to read. With "dial", "tcp", no source and "host:443" it
  // becomes "dial tcp host:443: " plus the cause's text.
  std::string t = op;
  if (!net.empty()) t += " " + net;
  if (!source.empty() && !addr.empty()) {
    t += " " + source + "->" + addr;
  } else if (!addr.empty()) {
    t += " " + addr;
  } else if (!source.empty()) {
    t += " " + source;
  }
  t += ": " + cause.text();
  r->text = std::move(t);
  r->op = std::move(op);
  r->net = std::move(net);
  r->source = std::move(source);
  r->addr = std::move(addr);
  r->cause = std::make_shared<const Error>(std::move(cause));
  return Error(std::shared_ptr<const Rep>(std::move(r)));
}

Error Error::lookup(std::string name, std::string server, std::string reason) {
  auto r = std::make_shared<Rep>();
  r->kind = ErrorKind::lookup;
  r->text = "lookup " + name + (server.empty() ? "" : " on " + server) + ": " + reason;
  r->addr = std::move(name);
  r->source = std::move(server);
  r->reason = std::move(reason);
  return Error(std::shared_ptr<const Rep>(std::move(r)));
}

Error Error::address(std::string reason, std::string addr) {
  auto r = std::make_shared<Rep>();
  r->kind = ErrorKind::address;
  r->text = addr.empty() ? reason : "address " + addr + ": " + reason;
  r->addr = std::move(addr);
  r->reason = std::move(reason);
  return Error(std::shared_ptr<const Rep>(std::move(r)));
}

Error Error::invalidAddress(std::string text) {
  return Error(std::move(text), ErrorKind::invalid_address);
}

Error Error::unknownNetwork(std::string net) {
  auto r = std::make_shared<Rep>();
  r->kind = ErrorKind::unknown_network;
  r->text = "unknown network " + net;
  r->net = std::move(net);
  return Error(std::shared_ptr<const Rep>(std::move(r)));
}

// A netOp error leaves its own errnum at 0, so the search passes through it to the system error
// beneath.
int Error::errnum() const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->rep_->errnum) return e->rep_->errnum;
  }
  return 0;
}

bool Error::is(ErrorKind k) const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->kind() == k) return true;
  }
  return false;
}

// Without a cause this is the error itself, so the reference must not outlive the Error it was
// asked of.
const Error& Error::root() const {
  const Error* e = this;
  while (e->cause()) e = e->cause();
  return *e;
}

}  // namespace base
