// vemra-api: the shop's HTTP back end. No arguments; the settings are PORT and VEMRA_DATABASE_URL.
#include <cstdlib>
#include <string>

#include "frame/base/console.hpp"
#include "frame/base/log.hpp"
#include "frame/base/output_queue.hpp"
#include "frame/exchange/handler_chain.hpp"
#include "frame/exchange/route_table.hpp"
#include "frame/http/server.hpp"
#include "routes_setup.hpp"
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

  // Never destroyed: there is no graceful stop, and the process ends by a signal or a fatal exit.
  auto* server = new frame::HttpServer(frame::build_handler_chain(*routes));
  if (auto listening = server->listen(":" + port); !listening) frame::fatal(listening.error().message);
  frame::fatal(server->serve().message);
}
