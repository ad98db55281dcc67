// The platform layer's errors. Every call of os/ returns 0 (or a count) on
// success and a negative error code on failure: a negated errno on POSIX, a
// negated system error code on Windows. Callers above the layer compare codes
// only with the names below and turn a code into text with error_text.
#pragma once
#include <string>

namespace os {

// The text the system gives for a negative error code of this layer ("Connection
// refused"). A code of 0 gives an empty text. Any thread.
std::string error_text(int code);

} // namespace os
