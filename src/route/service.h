#pragma once
// What a server serves: the route table, or one chain for every request
// (tests). For each request it either answers itself or names the chain that
// serves it, which the request cycle then runs around its log point.
#include <concepts>
#include <utility>

#include "route/chain.h"
#include "route/router.h"

namespace tovrin {

class Service {
 public:
  // Routes each request; `router` must outlive the service.
  Service(const Router& router) : router_(&router) {}
  // One chain for every request, with its log point or without one.
  Service(LoggedChain chain) : chain_(std::move(chain).chain()) {}
  Service(Handler handler) : chain_{{}, false, std::move(handler)} {}
  template <typename F>
  requires std::invocable<F&, ResponseWriter&, Request&> &&(!std::same_as<std::decay_t<F>, Handler>)Service(F handler)
      : Service(Handler(std::move(handler))) {}

  // Answers `r` itself and returns null, or returns the chain that serves it.
  const Chain* select(ResponseWriter& w, Request& r) const { return router_ ? router_->select(w, r) : &chain_; }

 private:
  const Router* router_ = nullptr;
  Chain chain_;
};

}  // namespace tovrin
