#pragma once
// A small HTTP/1.1 server for the stand-in service: asynchronous sessions on a few threads,
// keep-alive, bounded request sizes and idle time. Written in Beast's own session pattern, as its
// documentation shows it: a separate small program that shares no connection code with the API.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>

#include "frame/base/backoff.hpp"
#include "service_routes.hpp"

namespace vemra::payment_service {

class HttpListener {
 public:
  HttpListener(boost::asio::io_context& io, ServiceRoutes& routes)
      : io_(io), routes_(routes), acceptor_(io), retry_timer_(io) {}

  // Binds and listens; gives the error text on failure.
  std::string open(const boost::asio::ip::tcp::endpoint& endpoint);
  void start_accepting();

 private:
  void on_accept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& io_;
  ServiceRoutes& routes_;
  boost::asio::ip::tcp::acceptor acceptor_;
  frame::Backoff backoff_;
  boost::asio::steady_timer retry_timer_;
};

}  // namespace vemra::payment_service
