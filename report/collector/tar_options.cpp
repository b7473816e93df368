#include "report/collector/tar_options.h"

#include "report/base/string8.h"
#include "report/base/string_array.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

bool XelSplitToolOptions(const char* text, CXelString8Array& args, CXelString8* problem) {
    if (text == nullptr) return true;
    CXelString8Array found;
    CXelString8 current;
    bool inArgument = false;  // an argument has begun (an empty "" pair is one)
    char quote = '\0';
    for (const char* p = text; *p != '\0'; ++p) {
        const char c = *p;
        if (quote != '\0') {
            if (c == quote) {
                quote = '\0';
            } else {
                current.AppendChar(c);
            }
        } else if (c == '\'' || c == '"') {
            quote = c;
            inArgument = true;
        } else if (IsBlank(c)) {
            if (inArgument) {
                found.Add(current);
                current.Empty();
                inArgument = false;
            }
        } else {
            current.AppendChar(c);
            inArgument = true;
        }
    }
    if (quote != '\0') {
        if (problem != nullptr) problem->Format("the %c quote is not closed", quote);
        return false;
    }
    if (inArgument) found.Add(current);
    args.Append(found);
    return true;
}
