-- automate.lua: runs after a page the browser asked for was fetched. Fetch
-- further pages (submit_page) or change the page text here.
return function(page)
  return page.text
end
