-- Benchmark process-page: one plain replacement on the page.
return function(request)
  return (request.text:gsub("bench_marker_process_page", "bench_marker_p"))
end
