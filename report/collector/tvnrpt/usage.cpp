/*
 * Prints tvnrpt's help and version text. Switch descriptions live in null-terminated line blocks
 * that are shared by the full usage page and by the per-command pages, so each block's text is
 * written once. kPages maps a command's switch id to its usage line and its blocks. The version
 * text is a fixed version string with a stamp made from the compiler's build date and time.
 */
#include "report/collector/tvnrpt/usage.h"

#include <cstdio>
#include <cstring>

#include "report/collector/tvnrpt/tvnrpt.h"

namespace {


// Every block must end with nullptr, because PutLines walks until it finds one.
constexpr const char* kSaveBlock[] = {
    "  -config <configuration>    Set configuration",
    "  -itemsToCollect <item1> [item2...]",
    "     summary",
    "     report",
    "     systemInfo",
    "     productInfo",
    "  -{def|definition} <filename>",
    "                             Set a definition file in YAML format",
    "  -{c|class} <classname>     Set class to collect",
    "  -maxsize <bytes>           Set maximum file size to collect",
    "  -noEncryption              Do not encrypt",
    "  -{a|agreePrivacyPolicy}    I agree to the privacy policy",
    nullptr,
};
constexpr const char* kPrintBlock[] = {"  -csv                       Displays in CSV format", nullptr};
constexpr const char* kSaveAndPrintBlock[] = {
    "  -o <option1> [option2...]",
    "     productInfoEx           Collects extended product information",
    "     noIptables              Do not execute iptables",
    "     noMinify                Do not optimize to reduce file size",
    "  -{ca|classAttr} <key>=<value>",
    "                             Set class attribute",
    "  -days <number>             Collects information for the last <number> days",
    "  -defdatetimefmt <format>   Set the default format for date and time",
    "     rfc3339                 Displays date and time with rfc3339",
    "  -allowNonRoot              Keep on processing with a non-root account",
    nullptr,
};
constexpr const char* kPasswordBlock[] = {"  -{pw|password} [password]  Set password", nullptr};
constexpr const char* kExtractBlock[] = {"  -tar \"<options>\"           Tar options to use when extracting files", nullptr};
constexpr const char* kCommonBlock[] = {"  -workdir <directory>       Use <directory> as working directory", nullptr};

// lines must be non-null and end with nullptr; an empty block prints nothing.
void PutLines(const char* const* lines) {
    for (; *lines != nullptr; ++lines) puts(*lines);
}

// The four slots are filled from the front and the unused ones are nullptr; PrintCommandUsage
// stops at the first nullptr, so a block placed after one is never printed.
struct CommandPage {
    uint32_t id;
    const char* firstLine;
    const char* const* blocks[4];  // ends with null
};

// A command id without an entry here gets no page, and PrintCommandUsage returns false for it.
const CommandPage kPages[] = {
    {SW_SAVE, "Usage: tvnrpt -{s|save} <filename> [switches...]", {kSaveBlock, kSaveAndPrintBlock, kPasswordBlock, kCommonBlock}},
    {SW_PRINT, "Usage: tvnrpt -{p|print} [classname] [switches...]", {kPrintBlock, kSaveAndPrintBlock, kCommonBlock, nullptr}},
    {SW_DEBUGLOG_ON, "Usage: tvnrpt -{dl|debuglog} [<product1> <product2>...] [switches...]", {kCommonBlock, nullptr}},
    {SW_DEBUGLOG_OFF, "Usage: tvnrpt -{dl!|debuglog!} [<product1> <product2>...] [switches...]", {kCommonBlock, nullptr}},
    {SW_DETECT, "Usage: tvnrpt -{d|detect} [CVE ID] [switches...]", {kCommonBlock, nullptr}},
    {SW_EXTRACT, "Usage: tvnrpt -{x|extract} <filename> [switches...]", {kExtractBlock, kPasswordBlock, kCommonBlock, nullptr}},
};

// Three letters per month, so month m (0-based) starts at offset 3 * m.
const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

// ".YY?DD-hhmm" from the compiler's date ("Mmm dd yyyy") and time ("hh:mm:ss").
CXelString8 BuildStamp() {
    const char* date = __DATE__;
    const char* time = __TIME__;
    int month = 0;
    // Without a match the month stays 0; for "Nov", m = 10 matches, giving month 11.
    for (int m = 0; m < 12; ++m) {
        if (strncmp(date, kMonths + 3 * m, 3) == 0) month = m + 1;
    }
    // __DATE__ pads a one-digit day with a space at date[4], which becomes '0' so the day always
    // takes two digits.
    const char day0 = date[4] == ' ' ? '0' : date[4];
    CXelString8 stamp;
    // date[9] and date[10] are the year's last two digits, and the month is one hex digit, so 11
    // prints as 'B'; time[2] and the seconds are skipped, leaving hhmm.
    stamp.Format(".%c%c%X%c%c-%c%c%c%c", date[9], date[10], month, day0, date[5], time[0], time[1], time[3], time[4]);
    return stamp;
}

}  // namespace

CXelString8 GetVersionText() {
    CXelString8 text("8.1.18.1 (Build 298.2.x64");
    text += BuildStamp();
    text += ")";
    return text;
}

void PrintVersionBanner() {
    printf("tvnrpt %s\n", GetVersionText().c_str());
    puts("");
}

void PrintUsage() {
    static constexpr const char* kHead[] = {
        "Usage: tvnrpt <command> [switches...]\n",
        "commands:",
        "  -{s|save} <filename>       Save the collected contents to file",
        "  -{p|print} [classname]     Displays the collected contents",
        "  -{dl|debuglog} [<product1> <product2>...]",
        "                             Turn on the debug log",
        "  -{dl!|debuglog!} [<product1> <product2>...]",
        "                             Turn off the debug log",
        "  -{d|detect} [CVE ID]",
        "  -{x|extract} <filename>    Extract collected files",
        "",
        "  Type 'tvnrpt -help <command>'",
        nullptr,
    };
    PutLines(kHead);
    puts("\nswitches for save:");
    PutLines(kSaveBlock);
    puts("\nswitches for print:");
    PutLines(kPrintBlock);
    puts("\nswitches for extract:");
    PutLines(kExtractBlock);
    puts("\nswitches for save & print:");
    PutLines(kSaveAndPrintBlock);
    puts("\nswitches for save & extract:");
    PutLines(kPasswordBlock);
    puts("\ncommon switches:");
    PutLines(kCommonBlock);
    puts("\ninformative output:");
    puts("  -help <command>");
    puts("  -version");
    puts("");
}

// Prints the first page whose id matches and returns true; prints nothing and returns false when
// none matches.
bool PrintCommandUsage(uint32_t commandId) {
    for (const CommandPage& page : kPages) {
        if (page.id != commandId) continue;
        puts(page.firstLine);
        puts("\nswitches:");
        // SW_SAVE fills all four slots, so for it the loop ends with the array rather than at a
        // nullptr.
        for (const char* const* block : page.blocks) {
            if (block == nullptr) break;
            PutLines(block);
        }
        puts("");
        return true;
    }
    return false;
}
