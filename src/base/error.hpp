#pragma once
// Errors are values. An Error carries the exact message text a protocol defines, a kind for
// decisions, the errno the OS gave, the fields of a network operation and an optional cause.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

enum class ErrorKind : std::uint8_t {
  generic,
  eof,             // orderly end of stream
  unexpected_eof,  // stream ended inside a message
  timeout,         // a deadline passed
  closed,          // use of a closed connection or listener
  canceled,        // the operation was abandoned on request
  net_op,          // a network operation failed: op, net, addresses, cause
  lookup,          // name resolution failed: name, server, reason
  address,         // an address was refused: reason, address
  invalid_address, // an address text could not be parsed
  unknown_network, // the network name of a dial or listen was not recognised
  os,              // a system call failed: errno
  protocol,        // a peer broke the wire protocol
  need_input,      // a parser needs more bytes before it can decide; not a failure
};

class [[nodiscard]] Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::generic);
  Error(std::string text, Error cause);  // generic, keeps the cause for classification
  // An error of its own kind that also says what led to it (a pipe closed by a failure).
  Error(std::string text, ErrorKind kind, Error cause);

  static Error eof();
  static Error unexpectedEof();
  static Error timeout();
  static Error closed();
  static Error canceled();
  static Error protocol(std::string text);
  // A parser's "read more and call again". Decide on the kind (needsInput()), never the text,
  // which stays whatever the protocol prints.
  static Error needInput(std::string text);
  // "syscall: <errno text>", the errno text in lower case.
  static Error os(int errnum, std::string_view syscall);
  // Bare errno text without a syscall prefix.
  static Error errnoText(int errnum);
  // "op net [source->]addr: cause"; empty parts are left out.
  static Error netOp(std::string op, std::string net, std::string source, std::string addr,
                     Error cause);
  // "lookup name[ on server]: reason"
  static Error lookup(std::string name, std::string server, std::string reason);
  // "address addr: reason"
  static Error address(std::string reason, std::string addr);
  static Error invalidAddress(std::string text);
  // "unknown network net"
  static Error unknownNetwork(std::string net);

  ErrorKind kind() const { return rep_->kind; }
  const std::string& text() const { return rep_->text; }
  int errnum() const;  // first errno in the chain, 0 if none
  const std::string& op() const { return rep_->op; }
  const std::string& net() const { return rep_->net; }
  const std::string& source() const { return rep_->source; }
  const std::string& addr() const { return rep_->addr; }
  // The reason of lookup and address errors.
  const std::string& reason() const { return rep_->reason; }
  const Error* cause() const { return rep_->cause.get(); }

  // True when this error or any cause has the kind.
  bool is(ErrorKind k) const;
  bool isTimeout() const { return is(ErrorKind::timeout); }
  bool isEof() const { return kind() == ErrorKind::eof; }
  bool needsInput() const { return kind() == ErrorKind::need_input; }
  // The innermost error of the chain.
  const Error& root() const;

 private:
  struct Rep {
    ErrorKind kind = ErrorKind::generic;
    int errnum = 0;
    std::string text, op, net, source, addr, reason;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

using Unexpected = std::unexpected<Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return fail(Error(std::move(text))); }

}  // namespace base

// Evaluates a Result; returns its error from the enclosing function, else yields the value.
#define TRY(...)                                                              \
  ({                                                                          \
    auto&& try_result_ = (__VA_ARGS__);                                       \
    if (!try_result_) return ::std::unexpected(std::move(try_result_).error()); \
    std::move(try_result_).value();                                           \
  })
