-- wrk script: every connection waits GAP_MS milliseconds between a reply and
-- its next request (wrk -s log_load.lua URL -- GAP_MS), so that C connections
-- send at most C * 1000 / GAP_MS requests a second: a load of a chosen size,
-- the same for every log pipeline measured, rather than as much as the
-- machine takes.
local gap = 10

function init(args)
  gap = tonumber(args[1]) or gap
end

function delay()
  return gap
end
