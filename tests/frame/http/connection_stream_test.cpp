// The connection's one way to its stream: it knows at every moment whether an operation of its own
// is pending, handlers run with their operation already counted out (so they may hand the
// connection on), and a reply written at once while one is pending is refused where checks run.
#include "frame/http/connection_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <string>

namespace vemra::frame {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Both ends of a loopback TCP connection.
struct SocketPair {
  asio::io_context io{1};
  tcp::socket client{io};
  tcp::socket server{io};
  SocketPair() {
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
};

ReplyBuffers reply_of(const std::string& text) { return {asio::buffer(text), asio::const_buffer()}; }

TEST(ConnectionStream, CountsEachOperationUntilItsHandlerRuns) {
  SocketPair pair;
  ConnectionStream<tcp::socket> stream(std::move(pair.server));
  char piece[16];
  int pending_in_handler = -1;
  std::size_t got = 0;
  stream.async_read_some(asio::buffer(piece), [&](boost::system::error_code, std::size_t n) {
    pending_in_handler = stream.pending();
    got = n;
  });
  EXPECT_EQ(stream.pending(), 1);
  asio::write(pair.client, asio::buffer(std::string("ping")));
  pair.io.run();
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(pending_in_handler, 0);

  // With nothing pending, a reply goes out at once from here.
  boost::system::error_code ec;
  EXPECT_EQ(stream.write_now(reply_of("pong"), ec), 4u);
  EXPECT_FALSE(ec);
}

TEST(ConnectionStream, AReplyWrittenAtOnceWhileAnOperationIsPendingIsRefused) {
  if constexpr (!connection_checks) {
    // Release builds count but do not check; the count is what the check reads.
    SocketPair pair;
    ConnectionStream<tcp::socket> stream(std::move(pair.server));
    stream.async_wait_readable([](boost::system::error_code) {});
    EXPECT_EQ(stream.pending(), 1);
  } else {
    EXPECT_DEATH(
        {
          SocketPair pair;
          ConnectionStream<tcp::socket> stream(std::move(pair.server));
          stream.async_wait_readable([](boost::system::error_code) {});
          boost::system::error_code ec;
          const std::string reply = "too early";
          stream.write_now(reply_of(reply), ec);
        },
        "while 1 operation");
  }
}

}  // namespace
}  // namespace vemra::frame
