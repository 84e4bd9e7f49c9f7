-- The payment service's own /check_pay, asked directly: how fast the service alone answers.
local id = os.getenv("BENCH_PAYMENT_ID") or error("BENCH_PAYMENT_ID is not set")
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"uuid":"' .. id .. '"}'
