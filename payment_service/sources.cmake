# The stand-in payment service, build/vemra-payments: a program of its own for development.
add_library(vemra_payment_service STATIC
  payment_service/payment_book.cpp
  payment_service/page_text.cpp
  payment_service/service_routes.cpp
  payment_service/http_listener.cpp
)
target_include_directories(vemra_payment_service PUBLIC payment_service)
target_link_libraries(vemra_payment_service PUBLIC vemra_base vemra_json Boost::headers Threads::Threads)
target_compile_definitions(vemra_payment_service PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)

add_executable(vemra-payments payment_service/main.cpp)
target_link_libraries(vemra-payments PRIVATE vemra_payment_service)
set_target_properties(vemra-payments PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
