#pragma once
// The stage's mark: a download that ends with files to install puts them in
// the work folder's stage under the work folder's lock and writes beside it
// a mark with an id of its own. The copy step reads the mark when it begins:
// a mark without a stage is a download's files lost (a failure, never
// "nothing to install"), and the stage it removes at its end is only the one
// its mark named.

#include <string>

namespace dovrin {

inline constexpr const char* kStageMarkName = "stage.ready";

// Writes a fresh mark (a new random id) into the work folder, on disk. The
// id, "" with errno when it cannot be written.
std::string WriteStageMark(const std::string& strWork);
// The id of the mark in the work folder, "" when there is none (or it is not
// a regular file of this process's user).
std::string ReadStageMark(const std::string& strWork);
void DropStageMark(const std::string& strWork);

}  // namespace dovrin
