-- chat.lua: runs on each batch of new chat messages. Rewrite the messages
-- (page.text) here; keep your own values with get_chat_state/set_chat_state.
return function(page)
  return page.text
end
