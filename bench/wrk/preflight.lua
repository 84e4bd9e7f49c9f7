-- A browser's preflight before POST /api/register with a JSON body.
wrk.method = "OPTIONS"
wrk.headers["Origin"] = "http://shop.bench.local"
wrk.headers["Access-Control-Request-Method"] = "POST"
wrk.headers["Access-Control-Request-Headers"] = "content-type"
