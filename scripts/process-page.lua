-- process-page.lua: runs on every page fetched from the game server, also the
-- pages your scripts fetch. Change the page text or keep notes (set_state) here.
return function(page)
  return page.text
end
