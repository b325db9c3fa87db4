// The session key of a game session: the MD5 of its one PHPSESSID cookie value,
// in lower-case hexadecimal. Safe on any thread; a digest that cannot be made
// is an InternalError.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brimvane {

// 32 lower-case hexadecimal digits of the MD5 of the bytes.
std::string md5hex(std::string_view bytes);

// The session key of a cookie text: md5hex of the one PHPSESSID value.
std::optional<std::string> get_sessid(const std::optional<std::string>& cookie);

}  // namespace brimvane
