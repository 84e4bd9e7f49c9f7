add_library(vemra_frame STATIC
  backend/api/frame/log.cpp
  backend/api/frame/console.cpp
  backend/api/frame/text_forms.cpp
  backend/api/frame/cookies.cpp
  backend/api/frame/exchange.cpp
  backend/api/frame/replies.cpp
  backend/api/frame/clean_path.cpp
  backend/api/frame/route_table.cpp
  backend/api/frame/html_text.cpp
  backend/api/frame/cross_origin.cpp
  backend/api/frame/workers.cpp
  backend/api/frame/http_date.cpp
  backend/api/frame/reply_bytes.cpp
  backend/api/frame/request_parser.cpp
  backend/api/frame/http_server.cpp
  backend/api/frame/memory_exchange.cpp
)
include(backend/api/frame/json.cmake OPTIONAL)
target_include_directories(vemra_frame PUBLIC backend/api)
target_link_libraries(vemra_frame PUBLIC Boost::headers Threads::Threads)
target_compile_definitions(vemra_frame PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
