#pragma once

// Slash-separated path cleaning and joining with the usual lexical rules:
// repeated "/" collapse, "." elements go, ".." removes the element before it
// (never rising above a leading "/"), no trailing "/". An empty result is "."
// (relative) or "/" (rooted).

#include <string>
#include <string_view>

namespace lumbra::path {

std::string clean(std::string_view p);

// Joins the non-empty parts with "/" and cleans the result; "" when both are empty.
std::string join(std::string_view dir, std::string_view name);

// The file system's join: as `join`, then with the platform's separator.
// On Windows "\\" and "/" in either part are both separators and the
// result has "\\" only ("games/pak" + "maps/e1m1.bsp" -> "games\\pak\\maps\\e1m1.bsp");
// a UNC prefix ("\\\\server\\share") stays. Elsewhere it is `join`.
std::string joinNative(std::string_view dir, std::string_view name);

// True when `p` is already in the form `clean` would give it.
bool isClean(std::string_view p);

} // namespace lumbra::path
