-- /api/pay: every request starts a payment of 1500 at the service and stores a pay_urls row.
wrk.method = "GET"
wrk.headers["Cookie"] = "totalPrice=1500"
