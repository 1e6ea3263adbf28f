-- wrk script for the mail-send route: POSTs the body in the file named by
-- MN_BODY_FILE on every request and counts the replies whose body does not
-- carry "resultCode":"MN_EXPECT" (default "0"). With MN_KEYS=1 every request
-- carries an Idempotency-Key of its own; with MN_DYNAMIC=1 (implied by
-- MN_KEYS) each request is formatted anew, as one with a key must be, so
-- that a run with keys and its anchor without cost wrk the same. With
-- MN_ASYNC=1 every request carries "Prefer: respond-async" and a reply
-- counts as good only with status 202 (the mail was queued). done()
-- prints one line that bench/run.py reads:
--   MNRESULT requests=N duration_us=N bad=N errors=N p50_us=N p99_us=N
local body_file = os.getenv("MN_BODY_FILE")
local expect = '"resultCode":"' .. (os.getenv("MN_EXPECT") or "0") .. '"'

local f = assert(io.open(body_file, "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
local async = os.getenv("MN_ASYNC") == "1"
local want_status = 200
if async then
  wrk.headers["Prefer"] = "respond-async"
  want_status = 202
end

local keys = os.getenv("MN_KEYS") == "1"
local dynamic = keys or os.getenv("MN_DYNAMIC") == "1"

local threads = {}

function setup(thread)
  table.insert(threads, thread)
  thread:set("id", #threads)
end

function init(args)
  bad = 0
  counter = 0
  prefix = string.format("%d-%d-", id or 0, os.time())
end

if dynamic then
  function request()
    counter = counter + 1
    local headers = {["Content-Type"] = "application/json"}
    if async then
      headers["Prefer"] = "respond-async"
    end
    if keys then
      headers["Idempotency-Key"] = prefix .. counter
    end
    return wrk.format("POST", nil, headers, wrk.body)
  end
end

function response(status, headers, body)
  if status ~= want_status or not string.find(body, expect, 1, true) then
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
