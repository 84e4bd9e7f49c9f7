vemra_test(json_read_test tests/frame/json_read_test.cpp)
vemra_test(json_write_test tests/frame/json_write_test.cpp)
