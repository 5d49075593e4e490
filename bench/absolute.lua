-- absolute.lua - wrk request generator for a forward proxy: wrk connects to
-- the proxy given on its command line and sends absolute-form request lines
-- (GET http://origin/path HTTP/1.1), which wrk cannot do by itself.
--
-- Environment: BENCH_URL is the absolute URL, BENCH_HOST its host:port for
-- the Host line, BENCH_CLOSE=1 asks for a new connection per request
-- ("Connection: close": the proxy closes and wrk reconnects).
--
-- Only done() is defined, so wrk stays on its fast path (no Lua call per
-- request); done() prints one line that proxybench.py parses.

wrk.method = "GET"
wrk.path = os.getenv("BENCH_URL")
wrk.headers["Host"] = os.getenv("BENCH_HOST")
if os.getenv("BENCH_CLOSE") == "1" then
   wrk.headers["Connection"] = "close"
end

function done(summary, latency, requests)
   local e = summary.errors
   io.write(string.format(
      "BENCH requests=%d duration_us=%d bytes=%d status_errors=%d io_errors=%d p50_us=%d p99_us=%d\n",
      summary.requests, summary.duration, summary.bytes, e.status,
      e.connect + e.read + e.write + e.timeout,
      latency:percentile(50), latency:percentile(99)))
end
