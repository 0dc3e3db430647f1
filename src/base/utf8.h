// UTF-8 validation (RFC 3629: no overlong forms, no surrogates, nothing past
// U+10FFFF). Pure function, any thread.
#pragma once

#include <string_view>

namespace zen {

bool isValidUtf8(std::string_view text);

}  // namespace zen
