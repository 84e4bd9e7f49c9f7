# The admin port: liveness and readiness, for operators and the balancer.
add_library(vemra_admin STATIC
  backend/api/admin/admin_routes.cpp
  backend/api/admin/metrics_page.cpp
  backend/api/admin/readiness.cpp
)
target_include_directories(vemra_admin PUBLIC backend/api)
# Only the library's core: its text serializer over families built at each scrape. Its own counter
# and histogram types take a lock or a shared atomic on every increment, which the request path
# must not pay (frame/metrics counts per thread instead).
find_package(prometheus-cpp CONFIG REQUIRED COMPONENTS core)
target_link_libraries(vemra_admin PUBLIC vemra_exchange vemra_io vemra_storage vemra_metrics Boost::headers
                      PRIVATE prometheus-cpp::core)
target_compile_definitions(vemra_admin PRIVATE VEMRA_VERSION="${PROJECT_VERSION}")
