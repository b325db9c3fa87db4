// The HTTP transport: byte connections over TCP and TLS, HTTP/1.1 messages
// on both sides of the proxy, one-shot HTTP and HTTPS requests, and the
// pipelined connection channel of a game session. Each header below states
// its own thread rules and failures; this one gathers them.
#pragma once

#include "transport/channel.h"
#include "transport/connection.h"
#include "transport/message.h"
#include "transport/oneshot.h"
