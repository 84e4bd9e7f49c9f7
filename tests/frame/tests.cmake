vemra_test(cookies_test tests/frame/cookies_test.cpp)
vemra_test(text_forms_test tests/frame/text_forms_test.cpp)
vemra_test(clean_path_test tests/frame/clean_path_test.cpp)
include(tests/frame/json.cmake OPTIONAL)
