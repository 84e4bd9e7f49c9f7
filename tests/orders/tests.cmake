vemra_test(order_timestamp_test tests/orders/order_timestamp_test.cpp)
vemra_test(add_to_cart_test tests/orders/add_to_cart_test.cpp LABELS concurrency)
