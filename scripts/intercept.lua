-- intercept.lua: runs before each page the browser asks for is fetched. Change
-- what is fetched here, or return a page of your own (page text, URL).
return function(request)
  local params = loadstring(parse_table_string(request.raw_input_params))()
  if #params == 0 then
    return submit_page("GET", request.requestpath)
  end
  return submit_page(request.request_type, request.requestpath, params)
end
