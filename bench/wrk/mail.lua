-- wrk script for the mail-send route: POSTs the body in the file named by
-- MN_BODY_FILE on every request and counts the replies whose body does not
-- carry "resultCode":"MN_EXPECT" (default "0"). done() prints one line that
-- bench/run.py reads:
--   MNRESULT requests=N duration_us=N bad=N errors=N p50_us=N p99_us=N
local body_file = os.getenv("MN_BODY_FILE")
local expect = '"resultCode":"' .. (os.getenv("MN_EXPECT") or "0") .. '"'

local f = assert(io.open(body_file, "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  bad = 0
end

function response(status, headers, body)
  if status ~= 200 or not string.find(body, expect, 1, true) then
    bad = bad + 1
  end
end

function done(summary, latency, requests)
  local total_bad = 0
  for _, thread in ipairs(threads) do
    total_bad = total_bad + thread:get("bad")
  end
  local e = summary.errors
  io.write(string.format(
    "MNRESULT requests=%d duration_us=%d bad=%d errors=%d p50_us=%d p99_us=%d\n",
    summary.requests, summary.duration, total_bad,
    e.connect + e.read + e.write + e.status + e.timeout,
    latency:percentile(50), latency:percentile(99)))
end
