// tvnrpt: the report collector's command-line program. main parses the switches,
// checks the caller and hands the work to the collection context.
//
// This build prints collector classes (-print), saves and unpacks reports
// (-save, -extract), switches product debug logs (-debuglog, -debuglog!) and
// searches the logs for log-injection attacks (-detect).

#include <strings.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <exception>

#include "report/base/error.h"
#include "report/base/lock.h"
#include "report/base/string8.h"
#include "report/base/string_array.h"
#include "report/base/system.h"
#include "report/base/trace.h"
#include "report/collector/command_line.h"
#include "report/collector/context.h"
#include "report/collector/log_injection.h"
#include "report/collector/print_writer.h"
#include "report/collector/products.h"
#include "report/collector/tar_options.h"
#include "report/collector/tvnrpt/save_command.h"
#include "report/collector/tvnrpt/tvnrpt.h"
#include "report/collector/tvnrpt/usage.h"
#include "report/collector/xel_class.h"

namespace {

// Keyword tables map words to values and end with a null row; each item word here is a separate
// bit.
const XelKeywordRow kItemWords[] = {
    {1, "summary", nullptr}, {2, "report", nullptr}, {4, "systemInfo", nullptr}, {8, "productInfo", nullptr},
    {0, nullptr, nullptr},
};
const XelKeywordRow kOutputWords[] = {
    {0x2000, "productInfoEx", nullptr}, {0x20000, "noIptables", nullptr}, {0x1000, "noMinify", nullptr},
    {0, nullptr, nullptr},
};
const XelKeywordRow kDateFormatWords[] = {{2, "rfc3339", nullptr}, {0, nullptr, nullptr}};
// -help takes these words, so its number is the switch id of the command asked about; each row
// also gives a short form.
const XelKeywordRow kCommandWords[] = {
    {SW_PRINT, "print", "p"},         {SW_SAVE, "save", "s"},     {SW_DEBUGLOG_ON, "debuglog", "dl"},
    {SW_DEBUGLOG_OFF, "debuglog!", "dl!"}, {SW_DETECT, "detect", "d"}, {SW_EXTRACT, "extract", "x"},
    {0, nullptr, nullptr},
};
// Configurations 2, 3 and 5 are the selections of three other products of the maker.
const XelKeywordRow kConfigWords[] = {
    {1, "xel", nullptr}, {2, "zor", nullptr}, {3, "qlim", nullptr}, {5, "q8net", nullptr}, {63, "full", nullptr},
    {0, nullptr, nullptr},
};

// Each row gives the switch id, its long name and an optional short name, an optional keyword
// table whose words the value may use, and flags. A row of zeros ends the table. The command rows
// use the same ids and names as kCommandWords.
const XelSwitchRow kSwitches[] = {
    {SW_AGREE, "agreeprivacypolicy", "a", nullptr, nullptr, 0},
    {SW_AVERAGE_CPU, "averagecpu", nullptr, nullptr, nullptr, 0x12},
    {SW_CLASS, "class", "c", nullptr, nullptr, 2},
    {SW_CLASS_ATTR, "classattr", "ca", nullptr, nullptr, 2},
    {SW_CONFIG, "config", nullptr, nullptr, kConfigWords, 2},
    {SW_CSV, "csv", nullptr, nullptr, nullptr, 0},
    {SW_DAYS, "days", nullptr, nullptr, nullptr, 0x12},
    {SW_DATETIME_FORMAT, "defdatetimefmt", nullptr, nullptr, kDateFormatWords, 0x0A},
    {SW_DEFINITION, "definition", "def", nullptr, nullptr, 2},
    {SW_DETAIL1, "detail1", nullptr, nullptr, nullptr, 0x0A},
    {SW_DETAIL2, "detail2", nullptr, nullptr, nullptr, 0x0A},
    {SW_ITEMS, "itemstocollect", nullptr, nullptr, kItemWords, 6},
    {SW_MAXSIZE, "maxsize", nullptr, nullptr, nullptr, 0x12},
    {SW_NO_ENCRYPTION, "noencryption", nullptr, nullptr, nullptr, 0},
    {SW_OUTPUT, "o", nullptr, nullptr, kOutputWords, 6},
    {SW_PRINT, "print", "p", nullptr, nullptr, 0},
    {SW_SAVE, "save", "s", nullptr, nullptr, 2},
    {SW_TRACE, "trace", nullptr, nullptr, nullptr, 0},
    {SW_ALLOW_NON_ROOT, "allownonroot", nullptr, nullptr, nullptr, 0},
    {SW_DEBUGLOG_ON, "debuglog", "dl", nullptr, nullptr, 0},
    {SW_DEBUGLOG_OFF, "debuglog!", "dl!", nullptr, nullptr, 0},
    {SW_DETECT, "detect", "d", nullptr, nullptr, 0},
    {SW_DEBUG, "debug", nullptr, nullptr, nullptr, 2},
    {SW_EXTRACT, "extract", "x", nullptr, nullptr, 2},
    {SW_HELP, "help", "h", nullptr, kCommandWords, 0},
    // The password never reaches the trace log in clear.
    {SW_PASSWORD, "password", "pw", nullptr, nullptr, XEL_SW_SECRET},
    {SW_SHOWTRACE, "showtrace", nullptr, nullptr, nullptr, 0},
    {SW_VERSION, "version", nullptr, nullptr, nullptr, 0},
    {SW_WORKDIR, "workdir", nullptr, nullptr, nullptr, 2},
    {SW_TAR, "tar", nullptr, nullptr, nullptr, 0x42},
    {0, nullptr, nullptr, nullptr, nullptr, 0},
};

// Console output of the progress callbacks; created at start, destroyed at exit.
CXelCriticalSection* g_consoleLock = nullptr;

// Used only for -print with -trace. The lock keeps these lines from mixing with other console
// output. A row event prints its value and any other event prints its code, and returning 1 lets
// the work go on, while the class tests show that 0 stops a collect.
int TraceProgressCallback(uint32_t event, uintptr_t value, uintptr_t) {
    CXelCriticalSectionLock lock(g_consoleLock);
    if (event == XEL_EVT_ROW) {
        printf("Collecting(%u)\n", static_cast<unsigned>(value));
    } else {
        printf("Notice: %u\n", event);
    }
    return 1;
}

// -detect without a CVE id: names each check that found something.
int DetectProgressCallback(uint32_t event, uintptr_t value, uintptr_t) {
    // Only detection events print; their value points to the text naming the check.
    if (event == XEL_EVT_DETECTED) {
        CXelCriticalSectionLock lock(g_consoleLock);
        puts(reinterpret_cast<const char*>(value));
    }
    return 1;
}

// -debuglog / -debuglog!: each named product, or every product and the engine.
void SwitchDebugLogs(const CXelCommandLineParser& parser) {
    // -debuglog! wins when both switches are given, and the values are read from whichever switch
    // is in force.
    const bool enable = !parser.HasSwitch(SW_DEBUGLOG_OFF);
    const char* first = parser.GetValues(enable ? SW_DEBUGLOG_ON : SW_DEBUGLOG_OFF);
    const CXelProducts& products = XelProducts();
    // With no names, one call with a null name covers everything.
    if (first == nullptr) {
        products.SwitchDebugLog(nullptr, enable);
        fputs(enable ? "Enabled debug log\n" : "Disabled debug log\n", stdout);
        return;
    }
    // Values are chained: NextValue gives the next one, or null after the last.
    for (const char* word = first; word != nullptr; word = CXelCommandLineParser::NextValue(word)) {
        products.SwitchDebugLog(word, enable);
        printf(enable ? "Enabled debug log: %s\n" : "Disabled debug log: %s\n", word);
    }
}

bool EndsWithArc(const char* name) {
    const size_t n = strlen(name);
    // The check ignores case, so "out.ARC" passes, and a name shorter than 3 characters fails.
    return n >= 3 && strcasecmp(name + n - 3, "arc") == 0;
}

// Applies each -classattr "key=value" (split at the first '=') to the class.
void ApplyCommandLineAttributes(const CXelCommandLineParser& parser, CXelClass* cls) {
    for (const char* v = parser.GetValues(SW_CLASS_ATTR); v != nullptr; v = CXelCommandLineParser::NextValue(v)) {
        // Only the first '=' splits, so "name=a=b" sets name to "a=b". A value with no '=' raises
        // TVN_BAD_CLASS_ATTR with that value as its text.
        const char* eq = strchr(v, '=');
        if (eq == nullptr) XelThrow(TVN_BAD_CLASS_ATTR, 0, v);
        const CXelString8 key(v, eq - v);
        cls->SetAttributeText(key.c_str(), eq + 1);
    }
    // This runs once after all values, even when there were none.
    cls->OnAttributesApplied();
}

// The -debug values as a JSON array text.
CXelString8 DebugNamesJson(const char* first) {
    // The values x and y become ["x","y"], with a comma only between values.
    CXelString8 json("[");
    for (const char* v = first; v != nullptr; v = CXelCommandLineParser::NextValue(v)) {
        if (v != first) json += ",";
        json += "\"";
        json += v;
        json += "\"";
    }
    json += "]";
    return json;
}

// Steps after the command line has been read and checked: the context, its options
// and the command itself.
int32_t RunCommands(const CXelCommandLineParser& parser, uint32_t printFlags) {
    // This product's install folder is where its files are read, written
    // and run: an install configuration that names none that can be used
    // stops the run before anything is collected or switched.
    if (const std::string problem = XelInstallPathProblem(XEL_PRODUCT_SELF); !problem.empty()) {
        fprintf(stderr, "tvnrpt: %s\n", problem.c_str());
        return XEL_E_INSTALL_PATH;
    }
    const char* className = nullptr;
    uint32_t collectionFlags = 0;
    if (parser.HasSwitch(SW_SAVE)) {
        const char* file = parser.GetValues(SW_SAVE);
        // A missing file name is refused the same way as a wrong extension.
        if (file == nullptr || !EndsWithArc(file)) {
            puts("The file extension is not arc.");
            return TVN_NOT_ARC;
        }
        className = parser.GetValues(SW_CLASS);
        // -config counts only when no -class is given, and then defaults to 1; for anything other
        // than a save the flags stay 0.
        collectionFlags = className != nullptr ? 0 : parser.GetNumber(SW_CONFIG, 1);
        if (!parser.HasSwitch(SW_AGREE)) {
            // Without -agreeprivacypolicy the user is asked, and any nonzero answer ends the run
            // with that code.
            const int32_t consent = AskPrivacyPolicyConsent();
            if (consent != 0) return consent;
        }
    } else if (parser.HasSwitch(SW_PRINT)) {
        className = parser.GetValues(SW_PRINT);
        // -print without a class name prints the Summary class.
        if (className == nullptr) className = "Summary";
    } else {
        // This branch is reached for -detect and for debug-log runs; only -detect uses the value.
        className = parser.GetValues(SW_DETECT);
    }

    // The context's flags join the -config selection with the -o keywords.
    CXelContextWrap context(collectionFlags | parser.GetNumber(SW_OUTPUT, 0));
    XelInstallProductSource();
    (void)XelProducts();  // detects the installed products once per run
    // Each numbered option takes the matching switch's number, read with 0 as its default.
    SetContextOptionIfSet(context, 5, parser.GetNumber(SW_ITEMS, 0));
    SetContextOptionIfSet(context, 4, parser.GetNumber(SW_AVERAGE_CPU, 0));
    SetContextOptionIfSet(context, 6, parser.GetNumber(SW_DAYS, 0));
    SetContextOptionIfSet(context, 9, parser.GetNumber(SW_DETAIL1, 0));
    SetContextOptionIfSet(context, 10, parser.GetNumber(SW_DETAIL2, 0));
    SetContextOptionIfSet(context, 11, parser.GetNumber(SW_DATETIME_FORMAT, 0));
    SetContextOptionIfSet(context, 101, parser.GetNumber(SW_MAXSIZE, 0));
    // Options 202 and 204 take text: the working folder and the definition.
    if (const char* workdir = parser.GetValues(SW_WORKDIR); workdir != nullptr) context.SetOptionText(202, workdir);
    if (const char* definition = parser.GetValues(SW_DEFINITION); definition != nullptr) {
        context.SetOptionText(204, definition);
    }
    if (const char* debug = parser.GetValues(SW_DEBUG); debug != nullptr) {
        // The -debug values reach the context as one JSON array text.
        context.SetOptionByName("debug", DebugNamesJson(debug).c_str());
    }

    const char* password = nullptr;
    // -password takes precedence over -noencryption. With no value it turns encryption off.
    // "(ComputerId)" and "(Random)", in any letter case, pick those modes. Any other text is
    // stored as option 203 before the mode is set to password.
    if (parser.HasSwitch(SW_PASSWORD, &password)) {
        if (password == nullptr) {
            context.SetOption(7, XEL_ENC_NONE);
        } else if (strcasecmp(password, "(ComputerId)") == 0) {
            context.SetOption(7, XEL_ENC_COMPUTER_ID);
        } else if (strcasecmp(password, "(Random)") == 0) {
            context.SetOption(7, XEL_ENC_RANDOM);
        } else {
            context.SetOptionText(203, password);
            context.SetOption(7, XEL_ENC_PASSWORD);
        }
    } else if (parser.HasSwitch(SW_NO_ENCRYPTION)) {
        context.SetOption(7, XEL_ENC_NONE);
    }

    if (parser.HasSwitch(SW_DETECT)) {
        const char* id = parser.GetValues(SW_DETECT);
        const bool withId = id != nullptr && *id != '\0';
        // With an id, the result is printed once at the end; without one, the callback prints each
        // finding as it comes.
        if (!withId) context.SetOption(302, reinterpret_cast<uintptr_t>(&DetectProgressCallback));
        if (DetectLogInjection(context, id)) {
            if (withId) puts("Detected");
            // A finding returns TVN_DETECTED instead of 0, so the exit status carries the result;
            // since -detect returns here, neither save nor print runs alongside it.
            return TVN_DETECTED;
        }
        fputs(withId ? "Not detected\n" : "Nothing detected\n", stdout);
        return 0;
    }
    // Debug logs are switched before a save or print in the same run.
    if (parser.HasSwitch(SW_DEBUGLOG_ON) || parser.HasSwitch(SW_DEBUGLOG_OFF)) SwitchDebugLogs(parser);
    if (parser.HasSwitch(SW_SAVE)) {
        if (className != nullptr) {
            // Summary is made the root, and a class named by -class goes beneath it, unless it is
            // "Summary" itself in any letter case.
            CXelClass* summary = context.CreateSubclassById(nullptr, 1, 0);
            if (strcasecmp(className, "Summary") != 0) {
                CXelClassWrapPtr cls(context.CreateClassByName(className, 0), true);
                ApplyCommandLineAttributes(parser, cls.Get());
                XelErrorInfo error;
                cls.Get()->Validate(error);
                // A validation error is raised before the class joins the tree. Release comes only
                // after AddSubclass, so until then the wrapper still holds the class.
                if (error.IsError()) error.Throw();
                context.AddSubclass(summary, cls.Get());
                cls.Release();
            }
        }
        // Only a save reports progress to the console through this callback.
        context.SetOption(302, reinterpret_cast<uintptr_t>(&ConsoleProgressCallback));
        context.Save(parser.GetValues(SW_SAVE));
    } else if (parser.HasSwitch(SW_PRINT)) {
        if (parser.HasSwitch(SW_TRACE)) context.SetOption(302, reinterpret_cast<uintptr_t>(&TraceProgressCallback));
        CXelClassWrapPtr cls(context.CreateClassByName(className, 0), true);
        ApplyCommandLineAttributes(parser, cls.Get());
        PrintClass(cls.Get(), printFlags);
    }
    return 0;
}

int32_t Run(int argc, char** argv) {
    CXelCommandLineParser parser(kSwitches);
    // With no arguments at all, the banner and the usage are printed and the run fails.
    if (argc < 2) {
        PrintVersionBanner();
        PrintUsage();
        return XEL_E_CMD_BAD;
    }
    const int32_t parsed = parser.Parse(argc, argv);
    if (parsed != 0) {
        PrintVersionBanner();
        PrintUsage();
        return parsed;
    }
    parser.TraceArguments();
    if (parser.HasSwitch(SW_SHOWTRACE)) CXelTrace::GetInstance().AddConsoleRef(true);
    const uint32_t printFlags = parser.HasSwitch(SW_CSV) ? (XEL_PRINT_NO_PROPERTIES | XEL_PRINT_CSV) : 0;
    // -print leaves out the banner, so a print, CSV included, starts with the class output.
    if (!parser.HasSwitch(SW_PRINT)) PrintVersionBanner();
    // -version stops right after the banner.
    if (parser.HasSwitch(SW_VERSION)) return 0;
    if (parser.HasSwitch(SW_HELP)) {
        // A help topic that PrintCommandUsage does not accept falls back to the full usage and a
        // failing code.
        if (PrintCommandUsage(parser.GetNumber(SW_HELP, 0))) return 0;
        PrintUsage();
        return XEL_E_CMD_BAD;
    }
    // -extract runs before the root check and needs no context, so it works without root rights.
    if (parser.HasSwitch(SW_EXTRACT)) {
        // Every -tar value, split into tar's own arguments before anything is read.
        CXelString8Array tarOptions;
        for (const char* v = parser.GetValues(SW_TAR); v != nullptr; v = CXelCommandLineParser::NextValue(v)) {
            CXelString8 problem;
            if (!XelSplitToolOptions(v, tarOptions, &problem)) {
                printf("The tar options cannot be used: %s.\n", problem.c_str());
                return XEL_E_CMD_BAD;
            }
        }
        // The password is optional here and stays null when none is given.
        const char* password = nullptr;
        (void)parser.HasSwitch(SW_PASSWORD, &password);
        ExtractReport(parser.GetValues(SW_EXTRACT), tarOptions, password, parser.GetValues(SW_WORKDIR));
        return 0;
    }
    // Every remaining command needs an effective user id of 0 unless -allownonroot is given.
    if (!parser.HasSwitch(SW_ALLOW_NON_ROOT) && geteuid() != 0) {
        puts("This program requires root privileges.\nPlease run as root.");
        return TVN_NOT_ROOT;
    }
    // A run with options but no command switch prints the usage.
    if (!parser.HasSwitch(SW_SAVE) && !parser.HasSwitch(SW_DEBUGLOG_ON) && !parser.HasSwitch(SW_DEBUGLOG_OFF) &&
        !parser.HasSwitch(SW_DETECT) && !parser.HasSwitch(SW_PRINT)) {
        PrintUsage();
        return XEL_E_CMD_BAD;
    }
    return RunCommands(parser, printFlags);
}

}  // namespace

// Maps a result code to an exit status. 0 stays 0, codes above 31999 give 125, and the rest give
// bits 8 to 15, or 1 when those bits are 0. For example, 0x529 gives 5, 0x83 gives 1, and -1, read
// as 0xFFFFFFFF, gives 255.
int GetExitStatus(int32_t code) {
    if (code == 0) return 0;
    if (code > 31999) return 125;
    const int bits = (static_cast<uint32_t>(code) >> 8) & 0xFF;
    return bits != 0 ? bits : 1;
}

int main(int argc, char** argv) {
    // The lock lives for the whole of main and is shared with the progress callbacks and
    // SetConsoleLock; g_consoleLock is cleared only after CXelLib::Exit.
    CXelCriticalSection consoleLock;
    g_consoleLock = &consoleLock;
    SetConsoleLock(&consoleLock);
    (void)setlocale(LC_ALL, "");  // without the user's locale the C locale stays, which is usable
    (void)CXelLib::Init(0);       // 6 (already started) cannot happen in a fresh process
    int32_t code;
    try {
        code = Run(argc, argv);
    } catch (CXelException& ex) {
        char text[kXelErrorTextSize];
        // The info is formatted and its code read before Free releases it.
        ex.m_pInfo->Format(text, sizeof(text));
        printf("Task failed (%s)\n", text);
        code = ex.m_pInfo->m_nCode;
        XelErrorInfo::Free(ex.m_pInfo);
    } catch (const std::exception& ex) {
        // Only the standard library throws these (out of memory in its containers).
        printf("Task failed (%s)\n", ex.what());
        code = XEL_E_NOMEM;
    }
    (void)fflush(stdout);
    // The library shuts down on every path, error or not, after stdout has been flushed.
    CXelLib::Exit();
    g_consoleLock = nullptr;
    return GetExitStatus(code);
}
