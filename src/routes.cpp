#include "routes.h"

#include "content/healthz.h"
#include "content/static_site.h"
#include "route/request_log.h"

namespace tovrin {

// Each chain is marked at its log point (middlewareLog); the count runs
// before the line is queued, the rest once the line is written
// (route/chain.h).
void registerRoutes(Router& mux, apiConfig& cfg, const std::string& siteRoot) {
  mux.handle("/app/", cfg.middlewareMetricsInc(middlewareLog(stripPrefix("/app", fileServer(siteRoot)))));
  mux.handle("GET /api/healthz", middlewareLog(healthz));
  mux.handle("GET /admin/metrics",
             middlewareLog(middlewareLoopbackOnly([&cfg](ResponseWriter& w, Request& r) { cfg.handleMetrics(w, r); })));
  mux.handle("POST /admin/reset",
             middlewareLog(middlewareLoopbackOnly([&cfg](ResponseWriter& w, Request& r) { cfg.handleReset(w, r); })));
}

}  // namespace tovrin
