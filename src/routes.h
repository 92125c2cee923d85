#pragma once
// The route table of the service: four routes with their chains.
#include <string>

#include "admin/api_config.h"
#include "route/router.h"

namespace tovrin {

// Registers, in this order: "/app/" (counted, logged, prefix removed, files
// under `siteRoot`), "GET /api/healthz", "GET /admin/metrics" and
// "POST /admin/reset" (logged; the two administration routes answer loopback
// peers only).
void registerRoutes(Router& mux, apiConfig& cfg, const std::string& siteRoot);

}  // namespace tovrin
