# The JSON reader and writer.
target_sources(vemra_frame PRIVATE
  backend/api/frame/json_scanner.cpp
  backend/api/frame/json_values.cpp
  backend/api/frame/json_read.cpp
  backend/api/frame/json_write.cpp
)
