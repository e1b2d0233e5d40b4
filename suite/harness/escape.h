// Escaping for the machine-readable reports. Both take raw bytes (a check's output may hold anything) and
// read them as UTF-8 with invalid sequences replaced by U+FFFD first.
#pragma once

#include <string>
#include <string_view>

namespace suite {

// A JSON string literal, quotes included (RFC 8259): '"' and '\' escaped, control characters as \b \f \n \r \t
// or \u00XX.
std::string json_string(std::string_view bytes);

// XML 1.0 character data; in an attribute value also '"' and the white-space controls as character
// references, so that they survive attribute normalisation. The other C0 controls, which XML 1.0 cannot carry,
// become their control pictures (NUL U+2400 ... US U+241F), so each stays recognisable; U+FFFE and U+FFFF become
// U+FFFD: the document stays well-formed whatever a check printed.
std::string xml_text(std::string_view bytes, bool attribute);

}  // namespace suite
