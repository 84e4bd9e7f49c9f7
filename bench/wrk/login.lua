-- POST /api/login for an account that bench/run registered (its password is an Argon2id hash).
local email = os.getenv("BENCH_LOGIN_EMAIL") or error("BENCH_LOGIN_EMAIL is not set")
local password = os.getenv("BENCH_LOGIN_PASSWORD") or error("BENCH_LOGIN_PASSWORD is not set")
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"email":"' .. email .. '","password":"' .. password .. '"}'
