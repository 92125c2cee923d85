-- wrk script: each thread stops after its share of a fixed number of
-- responses (wrk -s count.lua URL -- REQUESTS THREADS), so that a traced
-- server serves a known amount of work.
local seen, limit = 0, 0

function init(args)
  limit = math.ceil(tonumber(args[1]) / tonumber(args[2]))
end

function response()
  seen = seen + 1
  if seen >= limit then wrk.thread:stop() end
end
