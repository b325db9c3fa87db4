-- Benchmark intercept: fetch the requested page, then one plain replacement.
return function(request)
  local page, url = submit_page(request.request_type, request.requestpath)
  return (page:gsub("bench-marker-intercept", "bench-marker-i")), url
end
