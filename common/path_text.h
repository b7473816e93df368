#pragma once
// A folder path in one spelling: what an exclusion list stores and what a
// walk's path is compared with, so that "/a/b/", "/a//b" and "/a/./b" are the
// same folder as "/a/b". Only the text is looked at, never the file system: a
// ".." could lead anywhere through a link, so a path with one is refused.

#include <string>
#include <string_view>

namespace q8 {

// out: path absolute, without empty or "." components and without a trailing
// '/' ("/" stays "/"). False (out untouched) for an empty or relative path, a
// ".." component, or a NUL.
bool NormalFolderPath(std::string_view path, std::string& out);

}  // namespace q8
