-- wrk script: every write carries DEPTH requests, pipelined
-- (wrk -s pipeline.lua URL -- DEPTH; default 16). wrk counts each response,
-- so requests/s is the server's rate of replies.
local batch

function init(args)
  local depth = tonumber(args[1] or "16")
  local requests = {}
  for i = 1, depth do requests[i] = wrk.format() end
  batch = table.concat(requests)
end

function request()
  return batch
end
