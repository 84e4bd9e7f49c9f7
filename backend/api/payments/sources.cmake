add_library(vemra_payments STATIC
  backend/api/payments/amount.cpp
  backend/api/payments/payment_id.cpp
  backend/api/payments/cookie_expiry.cpp
  backend/api/payments/gzip_decoder.cpp
  backend/api/payments/service_url.cpp
  backend/api/payments/connection_pool.cpp
  backend/api/payments/payment_client.cpp
  backend/api/payments/pay_handler.cpp
  backend/api/payments/check_pay_handler.cpp
)
find_package(ZLIB REQUIRED)
target_link_libraries(vemra_payments PUBLIC vemra_exchange vemra_json vemra_storage vemra_io vemra_metrics ZLIB::ZLIB)
