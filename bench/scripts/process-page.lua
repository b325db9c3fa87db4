-- Benchmark process-page: one plain replacement on the page.
return function(request)
  return (request.text:gsub("bench-marker-process-page", "bench-marker-p"))
end
