-- /api/check_pay for one payment that the service knows; bench/run passes its identifier.
local id = os.getenv("BENCH_PAYMENT_ID") or error("BENCH_PAYMENT_ID is not set")
wrk.method = "GET"
wrk.headers["Cookie"] = "uuid=" .. id
