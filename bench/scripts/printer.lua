-- Benchmark printer: one plain replacement on the page.
return function(request)
  return (request.text:gsub("bench-marker-printer", "bench-marker-p"))
end
