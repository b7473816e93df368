// Drives the monitor's utilities from the sandbox tests:
//   q8fbutil_probe kill PROGRAM     SIGTERM to the first process running PROGRAM
//   q8fbutil_probe rmfile PATH      remove one file (also immutable)
//   q8fbutil_probe rmdir PATH       remove a folder tree
//   q8fbutil_probe homes            the login users' home folders, one a line
// Prints the result code on the last line.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "filemon/util.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s kill|rmfile|rmdir|homes [PATH]\n", argv[0]);
        return 2;
    }
    fbmon::CUtil* pUtil = fbmon::CUtil::GetInstance();
    const std::string strCommand = argv[1];
    int nResult = -1;
    if (strCommand == "homes") {
        std::vector<std::string> homes;
        nResult = pUtil->GetUserHomeDirListsFromPasswordFile(homes);
        for (const std::string& h : homes) std::printf("%s\n", h.c_str());
    } else if (argc == 3 && strCommand == "kill") {
        nResult = pUtil->KillProcessByPath(argv[2]);
    } else if (argc == 3 && strCommand == "rmfile") {
        nResult = pUtil->RemoveFile(argv[2]);
    } else if (argc == 3 && strCommand == "rmdir") {
        nResult = pUtil->RemoveDirectory(argv[2], true);
    } else {
        std::fprintf(stderr, "unknown command\n");
        return 2;
    }
    std::printf("result=%d\n", nResult);
    return 0;
}
