-- Benchmark chat: one plain replacement on the page.
return function(request)
  return (request.text:gsub("bench-marker-chat", "bench-marker-c"))
end
