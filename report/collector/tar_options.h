#pragma once
// The text of `tvnrpt -extract ... -tar "<options>"` turned into tar's own arguments.
// No shell ever sees it: blanks separate arguments, single or double quotes group
// blanks into one argument (the quotes themselves are dropped), and every other byte,
// '$', '`', '*', '\\' and ';' included, is only a character of its argument.

#include <cstdint>

class CXelString8;
class CXelString8Array;

// Appends the arguments of text to args. False (args left as they were) when a quote
// is not closed; problem then names it.
bool XelSplitToolOptions(const char* text, CXelString8Array& args, CXelString8* problem);
