-- Benchmark automate: one plain replacement on the page.
return function(request)
  return (request.text:gsub("bench_marker_automate", "bench_marker_a"))
end
