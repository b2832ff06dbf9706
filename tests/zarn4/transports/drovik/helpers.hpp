#pragma once
// Small fixtures shared by the drovik tests.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/exec/conn.hpp"
#include "platform/net/conn.hpp"
#include "zarn4/common/drbg/drbg.hpp"
#include "zarn4/common/probdist/probdist.hpp"

namespace zarn4::transports::drovik::testing_helpers {

// Hands out at most `limit` bytes per read.
class TrickleConn : public platform::net::ConnWrapper {
 public:
  TrickleConn(platform::net::ConnPtr inner, std::size_t limit)
      : ConnWrapper(std::move(inner)), limit_(limit) {}
  base::Result<std::size_t> read(base::MutByteSpan b) override {
    // The limit must be above zero, or each read would ask for no bytes and make no progress.
    return inner_->read(b.first(std::min(b.size(), limit_)));
  }

 private:
  std::size_t limit_;
};

// The same on the loops.
class AsyncTrickle final : public platform::exec::AsyncConn {
 public:
  AsyncTrickle(platform::exec::AsyncConnPtr inner, std::size_t limit) : inner_(std::move(inner)), limit_(limit) {}
  platform::exec::Loop& loop() override { return inner_->loop(); }
  platform::exec::Task<base::Result<std::size_t>> read(base::MutByteSpan b) override {
    return inner_->read(b.first(std::min(b.size(), limit_)));
  }
  base::Result<std::size_t> tryRead(base::MutByteSpan b) override {
    return inner_->tryRead(b.first(std::min(b.size(), limit_)));
  }
  platform::exec::Task<base::Status> readable() override { return inner_->readable(); }
  platform::exec::Task<base::Status> write(base::ByteSpan b) override { return inner_->write(b); }
  base::Status closeWrite() override { return inner_->closeWrite(); }
  base::Status close() override { return inner_->close(); }
  platform::net::Addr localAddr() const override { return inner_->localAddr(); }
  platform::net::Addr remoteAddr() const override { return inner_->remoteAddr(); }
  base::Status setReadDeadline(base::Deadline d) override { return inner_->setReadDeadline(d); }
  base::Status setWriteDeadline(base::Deadline d) override { return inner_->setWriteDeadline(d); }

 private:
  platform::exec::AsyncConnPtr inner_;
  std::size_t limit_;
};

// Which connection the client side runs: the threaded one, or the one on the executor's loops.
enum class Face { thread, loops };
inline std::string faceName(const ::testing::TestParamInfo<Face>& info) {
  return info.param == Face::thread ? "Thread" : "Loops";
}

// Keeps every write, answers reads with eof.
class RecordingConn : public platform::net::Conn {
 public:
  base::Result<std::size_t> read(base::MutByteSpan) override { return base::fail(base::Error::eof()); }
  base::Status write(base::ByteSpan b) override {
    std::lock_guard lk(mu);
    writes.emplace_back(b.begin(), b.end());
    return {};
  }
  base::Status close() override { return {}; }
  platform::net::Addr localAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  platform::net::Addr remoteAddr() const override { return {"tcp", "127.0.0.1:2"}; }
  base::Status setReadDeadline(base::Deadline) override { return {}; }
  base::Status setWriteDeadline(base::Deadline) override { return {}; }

  std::mutex mu;
  std::vector<base::Bytes> writes;
};

// The seed is fixed, so equal bounds give the same distribution in every run. The defaults run
// from 21 bytes, a packet without a body, to 1448, the largest packet.
inline std::shared_ptr<common::probdist::WeightedDist> dist(int min = 21, int max = 1448) {
  common::drbg::Seed s;
  for (std::size_t i = 0; i < s.bytes.size(); ++i) s.bytes[i] = static_cast<std::uint8_t>(i);
  return std::make_shared<common::probdist::WeightedDist>(s, min, max, true);
}

// A fresh directory, removed with its content at the end of the scope.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/drovik-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

}  // namespace zarn4::transports::drovik::testing_helpers
