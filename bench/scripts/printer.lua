-- Benchmark printer: one plain replacement on the page.
return function(request)
  return (request.text:gsub("bench_marker_printer", "bench_marker_p"))
end
