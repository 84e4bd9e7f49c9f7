# What every other room stands on: results, the log, the console, text forms and ASCII rules. No Boost.
add_library(vemra_base STATIC
  backend/api/frame/base/backoff.cpp
  backend/api/frame/base/ascii.cpp
  backend/api/frame/base/byte_source.cpp
  backend/api/frame/base/c_locale_number.cpp
  backend/api/frame/base/output_queue.cpp
  backend/api/frame/base/html_text.cpp
  backend/api/frame/base/http_date.cpp
  backend/api/frame/base/json_escape.cpp
  backend/api/frame/base/log.cpp
  backend/api/frame/base/output.cpp
  backend/api/frame/base/stack_trace.cpp
  backend/api/frame/base/test_setting.cpp
  backend/api/frame/base/text_forms.cpp
  backend/api/frame/base/utf8_encode.cpp
)
target_include_directories(vemra_base PUBLIC backend/api)
target_link_libraries(vemra_base PUBLIC Threads::Threads)
