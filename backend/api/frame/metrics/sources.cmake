# What the process counts about itself: per-thread shards, summed when the admin port is scraped.
add_library(vemra_metrics STATIC
  backend/api/frame/metrics/counts.cpp
)
target_include_directories(vemra_metrics PUBLIC backend/api)
target_link_libraries(vemra_metrics PUBLIC Threads::Threads)
