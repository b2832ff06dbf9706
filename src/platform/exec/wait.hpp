#pragma once
// Waiting on a thread outside the loops for a coroutine that runs on one.

#include <optional>

#include "base/error.hpp"
#include "base/sync.hpp"
#include "platform/exec/exec.hpp"

namespace platform::exec {

// Runs task on loop and returns its result (a Result or Status) once it has ended. Called on
// that loop's thread it would wait on itself, so it fails there instead.
template <class T>
T runAndWait(Loop& loop, Task<T> task) {
  if (loop.inLoop()) return base::fail(base::Error("blocking call on the connection's own loop"));
  base::Event done;
  std::optional<T> out;
  asio::co_spawn(loop.context(), std::move(task), [&](std::exception_ptr, T r) {
    out.emplace(std::move(r));
    done.set();
  });
  done.wait();
  return std::move(*out);
}

}  // namespace platform::exec
