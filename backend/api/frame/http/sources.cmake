# HTTP/1.x on Boost.Asio: the server and its in-memory twin, the request parser, bodies, framing.
add_library(vemra_http STATIC
  backend/api/frame/http/reply_bytes.cpp
  backend/api/frame/http/request_parser.cpp
  backend/api/frame/http/session.cpp
  backend/api/frame/http/server.cpp
  backend/api/frame/http/memory_exchange.cpp
)
target_link_libraries(vemra_http PUBLIC vemra_exchange vemra_io vemra_metrics Boost::headers Threads::Threads)
target_compile_definitions(vemra_http PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
