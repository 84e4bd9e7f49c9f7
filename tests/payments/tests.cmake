vemra_test(payments_amount_test tests/payments/amount_test.cpp)
vemra_test(payments_payment_id_test tests/payments/payment_id_test.cpp)
vemra_test(payments_cookie_expiry_test tests/payments/cookie_expiry_test.cpp)
vemra_test(payments_service_url_test tests/payments/service_url_test.cpp)
vemra_test(payments_payment_client_test tests/payments/payment_client_test.cpp tests/payments/fake_payment_service.cpp
           PAYMENT_PORT LABELS concurrency)
vemra_test(payments_pay_handler_test tests/payments/pay_handler_test.cpp tests/payments/fake_payment_service.cpp
           PAYMENT_PORT)
vemra_test(payments_check_pay_handler_test tests/payments/check_pay_handler_test.cpp
           tests/payments/fake_payment_service.cpp PAYMENT_PORT)
vemra_test(payments_purchase_road_test tests/payments/purchase_road_test.cpp PAYMENT_PORT)
vemra_test(payments_payment_service_test tests/payments/payment_service_test.cpp)
target_link_libraries(payments_payment_service_test PRIVATE vemra_payment_service)
