# API description tests: docs/openapi.yaml and docs/admin.yaml linted by Redocly CLI, the real
# server's replies checked against each (the shop's on PORT, the admin port's on VEMRA_ADMIN_LISTEN),
# and the viewer page (docs/index.html) rendered in headless Chromium (Debian's chromium on PATH).
# The npm packages are pinned in tests/api_description/package-lock.json and installed there by
# run.sh on first use. They fail, not skip, when node, npm, chromium or sqlite3 is missing.
set(vemra_api_description_env
  "VEMRA_API_BINARY=$<TARGET_FILE:vemra-api>"
  "VEMRA_PAYMENTS_BINARY=$<TARGET_FILE:vemra-payments>"
  "VEMRA_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/browser-screenshots")

add_test(NAME api_description_lint COMMAND ${CMAKE_SOURCE_DIR}/tests/api_description/run.sh lint)
set_tests_properties(api_description_lint PROPERTIES TIMEOUT 180)
add_test(NAME api_description_admin_lint COMMAND ${CMAKE_SOURCE_DIR}/tests/api_description/run.sh lint admin.yaml)
set_tests_properties(api_description_admin_lint PROPERTIES TIMEOUT 180)

# Binds the payment service's port 5000 for the stand-in service and for a fake one.
add_test(NAME api_description_replies COMMAND ${CMAKE_SOURCE_DIR}/tests/api_description/run.sh replies.test.mjs)
set_tests_properties(api_description_replies PROPERTIES
  ENVIRONMENT "${vemra_api_description_env}" TIMEOUT 180 RESOURCE_LOCK payment_port_5000)

# Needs no payment service: the admin port's replies never reach it.
add_test(NAME api_description_admin_replies
  COMMAND ${CMAKE_SOURCE_DIR}/tests/api_description/run.sh admin_replies.test.mjs)
set_tests_properties(api_description_admin_replies PROPERTIES
  ENVIRONMENT "${vemra_api_description_env}" TIMEOUT 180)

add_test(NAME api_description_viewer COMMAND ${CMAKE_SOURCE_DIR}/tests/api_description/run.sh viewer.test.mjs)
set_tests_properties(api_description_viewer PROPERTIES ENVIRONMENT "${vemra_api_description_env}" TIMEOUT 180)
