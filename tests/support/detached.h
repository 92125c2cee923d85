#pragma once
// A coroutine that runs from its start to its end without an owner: tests
// start one on a loop of their own and let the loop drive it.
#include <coroutine>
#include <exception>

namespace tovrin::testing {

struct Detached {
  struct promise_type {
    Detached get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};

}  // namespace tovrin::testing
