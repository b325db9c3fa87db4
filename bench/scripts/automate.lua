-- Benchmark automate: one plain replacement on the page.
return function(request)
  return (request.text:gsub("bench-marker-automate", "bench-marker-a"))
end
