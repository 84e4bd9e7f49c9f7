# The I/O threads as coroutine homes (Boost.Asio); header only.
add_library(vemra_io INTERFACE)
target_link_libraries(vemra_io INTERFACE vemra_base Boost::headers Threads::Threads)
target_compile_definitions(vemra_io INTERFACE BOOST_ASIO_NO_DEPRECATED)
