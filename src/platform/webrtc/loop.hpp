#pragma once
// The stack's one thread: a GLib main context that runs ICE, DTLS, SCTP and every timer of
// every peer connection, so that no layer needs a lock against another. Started with the
// first peer connection, it lasts as long as the process.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <glib.h>

#include "base/error.hpp"
#include "base/thread.hpp"

namespace platform::webrtc::detail {

class Loop {
 public:
  // The running loop, started when none is; fails when its thread cannot start.
  static base::Result<std::shared_ptr<Loop>> acquire();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  GMainContext* context() const { return ctx_; }
  bool onLoopThread() const;
  // Runs fn on the loop thread and waits for it (inline when already there).
  void run(const std::function<void()>& fn);
  // Runs fn on the loop thread later.
  void post(std::function<void()> fn);

 private:
  Loop();
  base::Status start();
  void enqueue(std::function<void()> fn);
  void drain();

  GMainContext* ctx_ = nullptr;
  std::mutex qmu_;
  std::deque<std::function<void()>> q_;
  std::atomic<bool> pending_{false};
  GSource* wake_ = nullptr;
  static GSourceFuncs wakeFuncs_;
  GMainLoop* main_ = nullptr;
  base::Thread thread_;
  pthread_t tid_{};
  GSource* sctpClock_ = nullptr;
};

// A one-shot or periodic GLib timeout on the loop; stop() (or destruction) removes it.
// Used only on the loop thread.
class Timer {
 public:
  Timer() = default;
  ~Timer() { stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // fn returns true to run again after the same interval.
  void start(Loop& loop, unsigned ms, std::function<bool()> fn);
  void stop();
  bool active() const { return src_ != nullptr; }

 private:
  static gboolean fire(gpointer self);
  GSource* src_ = nullptr;
  std::function<bool()> fn_;
};

}  // namespace platform::webrtc::detail
