// Tovrin: builds the one counter, the router and its four routes, writes the
// start-up line and serves on port 8080 until serving fails.
#include <string>

#include "admin/api_config.h"
#include "log/log.h"
#include "route/router.h"
#include "routes.h"
#include "server/server.h"
#include "server/standard_descriptors.h"

using namespace tovrin;

namespace {
const std::string Port = "8080";
}

int main() {
  // The only way out is the fatal line and exit status 1: a failure to start
  // (no memory, no thread for the log) ends the same way, never with an
  // abort.
  try {
    openMissingStandardDescriptors();
    prepareLogOutput();
    // Created once, never freed: they live until the process ends.
    static apiConfig apiCfg;
    static Router mux;
    static Server server(mux, ServerOptions{static_cast<uint16_t>(std::stoi(Port)), 0});
    registerRoutes(mux, apiCfg, "./web/");
    logLine("Starting server on port " + Port + "\n");
    logFatal(server.listenAndServe());
  } catch (const std::exception& e) {
    logFatal(e.what());
  } catch (...) {
    logFatal("unknown exception");
  }
}
