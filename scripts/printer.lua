-- printer.lua: runs last on every page before the browser gets it. Add to the
-- page text (links with make_href, figures from get_status_info) here.
return function(page)
  return page.text
end
