-- /api/add_to_cart with a fresh order identifier on every request, so that every request
-- writes an order and its line. The identifier has the form of a UUID: the run's tag, the
-- wrk thread and a counter of that thread; BENCH_RUN_TAG (a number) differs between runs.
local tag = tonumber(os.getenv("BENCH_RUN_TAG") or "0")
local cart = "{'cart_items':[{'id':1,'title':'Tea','price':2.5,'quantity':3}]}"
local next_thread = 0
local counter = 0

function setup(thread)
  thread:set("thread_number", next_thread)
  next_thread = next_thread + 1
end

function request()
  counter = counter + 1
  local id = string.format("%08x-%04x-4000-8000-%012x", tag % 0x100000000, thread_number or 0, counter)
  return wrk.format("GET", nil, {["Cookie"] = "cart=" .. cart .. "; uuid=" .. id .. "; total_price=7.5"}, nil)
end
