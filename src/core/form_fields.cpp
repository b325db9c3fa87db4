// Form encoding and decoding.
#include "core/form_fields.h"

namespace brimvane {

std::string percentEncoded(std::string_view text, std::string_view kept, bool blankAsPlus) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        bool asciiAlnum = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
        if (asciiAlnum || kept.find(c) != std::string_view::npos) {
            out += c;
        } else if (c == ' ' && blankAsPlus) {
            out += '+';
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

std::string formDecode(std::string_view text) {
    auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() &&
                   hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

Params decodeFormFields(std::string_view text) {
    Params fields;
    if (text.empty()) return fields;
    size_t start = 0;
    while (true) {
        size_t end = text.find('&', start);
        std::string_view field = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        if (!field.empty()) {
            size_t eq = field.find('=');
            if (eq == std::string_view::npos) fields.emplace_back(formDecode(field), "");
            else fields.emplace_back(formDecode(field.substr(0, eq)), formDecode(field.substr(eq + 1)));
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return fields;
}

OptParams uriParams(const Uri& uri) {
    if (uri.query.empty()) return std::nullopt;
    return decodeFormFields(std::string_view(uri.query).substr(1));
}

std::optional<std::string> lookupParam(const Params& params, std::string_view name) {
    for (const auto& [key, value] : params)
        if (key == name) return value;
    return std::nullopt;
}

}  // namespace brimvane
