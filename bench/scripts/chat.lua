-- Benchmark chat: one plain replacement on the page.
return function(request)
  return (request.text:gsub("bench_marker_chat", "bench_marker_c"))
end
