// The chat road: "/favicon.ico", "/newchatmessages.php" and
// "/submitnewchat.php" are fetched over the game session's channel without
// status refresh, page processing or page-load row; chat.lua rewrites new
// messages and a broken closing font tag is repaired. Each request runs on a
// thread of its own; a failed fetch escapes (the chat worker answers 500), a
// failing chat.lua only prints "chat error: ".
#pragma once

#include <string>

#include "core/request_context.h"
#include "transport/transport.h"

namespace brimvane {

// The chat handler given to the server; answers 200 without any header.
brimvane::HttpResponse chatHandler(const brimvane::Uri& uri, const brimvane::OptParams& fields, const brimvane::RefType& connectionRef);

// Every "</fon>" replaced by "</font>".
std::string fixFontTags(const std::string& text);

}  // namespace brimvane
