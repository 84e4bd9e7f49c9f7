-- POST /api/register with a fresh e-mail on every request: the run's tag, the wrk thread and a
-- counter of that thread, so that every request hashes a password and writes an account.
local tag = tonumber(os.getenv("BENCH_RUN_TAG") or "0")
local next_thread = 0
local counter = 0

function setup(thread)
  thread:set("thread_number", next_thread)
  next_thread = next_thread + 1
end

function request()
  counter = counter + 1
  local email = string.format("r%x-%d-%d@bench.local", tag, thread_number or 0, counter)
  return wrk.format("POST", nil, {["Content-Type"] = "application/json"},
                    '{"email":"' .. email .. '","password":"bench-password"}')
end
