-- Benchmark intercept: fetch the requested page, then one plain replacement.
return function(request)
  local page, url = submit_page(request.request_type, request.requestpath)
  return (page:gsub("bench_marker_intercept", "bench_marker_i")), url
end
