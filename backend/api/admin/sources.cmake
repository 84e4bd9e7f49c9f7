# The admin port: liveness and readiness, for operators and the balancer.
add_library(vemra_admin STATIC
  backend/api/admin/admin_routes.cpp
  backend/api/admin/readiness.cpp
)
target_include_directories(vemra_admin PUBLIC backend/api)
target_link_libraries(vemra_admin PUBLIC vemra_exchange vemra_io vemra_storage Boost::headers)
