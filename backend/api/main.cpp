// vemra-api: the shop's HTTP back end. No arguments; the only setting is PORT.
#include <cstdlib>
#include <string>

#include "frame/console.hpp"
#include "frame/cross_origin.hpp"
#include "frame/http_server.hpp"
#include "frame/log.hpp"
#include "frame/route_table.hpp"
#include "routes_setup.hpp"
#include "storage/schema.hpp"

int main() {
  using namespace vemra;

  storage::initDB();

  // Written before the port opens and only read afterwards; lives as long as the process.
  auto* routes = new frame::RouteTable();
  register_routes(*routes);

  const char* from_environment = std::getenv("PORT");
  const std::string port = from_environment && *from_environment ? from_environment : "8081";
  frame::console_line("Vemra-сервер запущен на порту", port);

  frame::Handler handler = frame::cross_origin_layer(
      [routes](frame::ReplyWriter& w, frame::Request& r) { routes->serve(w, r); }, {"*"}, {"GET", "POST"},
      {"Content-Type"});

  // Never destroyed: there is no graceful stop, and the process ends by a signal or a fatal exit.
  // The cross-origin layer answers every OPTIONS request itself; nothing else it does blocks.
  frame::BlockingCheck may_block = [routes](std::string_view method, std::string_view target) {
    return method != "OPTIONS" && routes->reaches_handler(method, target);
  };
  auto* server = new frame::HttpServer(std::move(handler), std::move(may_block));
  if (auto listening = server->listen(":" + port); !listening) frame::fatal(listening.error().message);
  frame::fatal(server->serve().message);
}
