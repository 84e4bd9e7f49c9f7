# The JSON reader and writer: records declared once, read from texts and streams, written compact.
add_library(vemra_json STATIC
  backend/api/frame/json/scanner.cpp
  backend/api/frame/json/values.cpp
  backend/api/frame/json/read.cpp
  backend/api/frame/json/write.cpp
)
target_link_libraries(vemra_json PUBLIC vemra_base)
