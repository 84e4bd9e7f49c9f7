add_library(vemra_orders STATIC
  backend/api/orders/add_to_cart.cpp
  backend/api/orders/order_timestamp.cpp
)
target_link_libraries(vemra_orders PUBLIC vemra_exchange vemra_json vemra_storage)
