// vemra-api: the shop's HTTP back end. No arguments; the settings are PORT, VEMRA_DATABASE_URL and
// VEMRA_ADMIN_LISTEN.
#include <cstdlib>
#include <memory>
#include <string>

#include "admin/admin_routes.hpp"
#include "frame/base/console.hpp"
#include "frame/base/log.hpp"
#include "frame/base/output_queue.hpp"
#include "frame/exchange/handler_chain.hpp"
#include "frame/exchange/route_table.hpp"
#include "frame/http/server.hpp"
#include "frame/metrics/counts.hpp"
#include "process_stop.hpp"
#include "routes_setup.hpp"
#include "storage/counted_database.hpp"
#include "storage/init_db.hpp"

int main() {
  using namespace vemra;

  // The output threads belong to the fixed set started here, before any request can need them.
  frame::start_output();
  storage::initDB();

  // Written before the port opens and only read afterwards; lives as long as the process.
  auto* routes = new frame::RouteTable();
  register_routes(*routes);

  const char* from_environment = std::getenv("PORT");
  const std::string port = from_environment && *from_environment ? from_environment : "8081";
  frame::console_line_now("Vemra-сервер запущен на порту", port);

  // Never destroyed: the process ends by a signal, a stop or a fatal exit.
  auto* server = new frame::HttpServer(frame::build_handler_chain(*routes));
  server->stop_on_signals(drain_times());
  if (auto listening = server->listen(":" + port); !listening) frame::fatal(listening.error().message);

  const char* admin_setting = std::getenv(std::string(admin::admin_listen_setting).c_str());
  const std::string admin_address = admin_setting ? admin_setting : "";
  if (!admin_address.empty()) {
    // Counting is on only where someone can read the counts; before the server's threads start.
    metrics::start_counting(routes->paths());
    storage::db = new storage::CountedDatabase(std::unique_ptr<storage::Database>(storage::db));
    auto* admin_routes = new frame::RouteTable();
    admin::register_admin_routes(*admin_routes, [server] { return server->draining(); });
    if (auto listening = server->listen_admin(admin_address, admin::build_admin_chain(*admin_routes)); !listening)
      frame::fatal(listening.error().message);
  }

  log_started(port, admin_address);
  auto served = server->serve();
  if (!served) frame::fatal(served.error().message);
  end_after_stop(*server, *served);
}
