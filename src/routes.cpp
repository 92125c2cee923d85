#include "routes.h"

#include "content/healthz.h"
#include "content/static_site.h"
#include "log/request_log.h"

namespace tovrin {

// The router and the counting wrapper, outside the request log, pass each
// request on as their last act; on the event-loop threads the rest of the
// chain runs once the log line has been written (frame/handler.h).
void registerRoutes(Router& mux, apiConfig& cfg, const std::string& siteRoot) {
  mux.handle("/app/", cfg.middlewareMetricsInc(middlewareLog(stripPrefix("/app", fileServer(siteRoot)))));
  mux.handle("GET /api/healthz", middlewareLog(healthz));
  mux.handle("GET /admin/metrics", middlewareLog(middlewareLoopbackOnly(
                                       [&cfg](ResponseWriter& w, Request& r) { cfg.handleMetrics(w, r); })));
  mux.handle("POST /admin/reset", middlewareLog(middlewareLoopbackOnly(
                                      [&cfg](ResponseWriter& w, Request& r) { cfg.handleReset(w, r); })));
}

}  // namespace tovrin
