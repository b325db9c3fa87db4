// The login and logout roads. A login ("/login.php" with form fields) is
// posted by the proxy itself (over TLS unless the password is empty), its
// cookie opens the browser's next game session, the state document kept on
// the game server is merged into the state database and old logs are
// compressed; the browser gets a 302 to "game.php". A logout with readable
// state first stores the state document on the game server. A state database
// started anew in place of an unreadable file is filled from that document as
// at a login. Runs in the page turn (on a connection thread or the page worker,
// see sessions.h). Cookie and password values never reach the console.
#pragma once

#include <optional>
#include <string>

#include "core/request_context.h"
#include "transport/transport.h"

namespace brimvane {

// The login road. A failed post escapes (500); failures after the cookie step
// give the two console lines and a 302 without "Location" "game.php".
brimvane::HttpResponse login(const brimvane::Uri& uri, const brimvane::Params& fields, const brimvane::RefType& connectionRef,
                        const brimvane::RefType& firstRef);

// The merge labels of the state document on the game server, or nothing when
// it holds none.
std::optional<std::string> loadStateFromServer(const brimvane::RefType& ref);

// Fills a state database that was started anew in place of an unreadable
// file as a first login does, from the state document on the game server.
// The context's state is loaded and valid. On failure the loaded state is
// forgotten, so that the next request loads and tries again.
void fillNewStateDatabase(const brimvane::RefType& ref);

// Replaces the "brimvane state" member of the action-bar document and posts
// it back. Catches nothing: any failure fails the logout request.
void storeStateOnServer(const brimvane::RefType& ref);

// "/actionbar.php?action=fetch&for=brimvane+<version>+by+Ostrel&format=json"
std::string actionBarFetchPath();

}  // namespace brimvane
