#pragma once
// Definition files: a YAML document naming the classes to collect (with attributes,
// subclasses and conditions) and the extra files to put into the archive.
//
//   files:
//     - condition: os_like is rhel
//       location: etc
//       paths: [ /etc/redhat-release ]
//   classes:
//     - class: Network
//       attributes: { flags: no_sort }
//       subclasses:
//         - class: IP_configuration
//
// The loader walks the document and hands what it finds to a target: the context's
// class registry, class tree and file gathering.

#include <cstdint>

class CXelClass;
struct XelErrorInfo;

enum : int32_t {
    XEL_E_DEF_NO_CLASS = 2016,      // class entry without "class"
    XEL_E_DEF_CONDITION = 2017,     // "condition" that is not a scalar
    XEL_E_DEF_NO_PATHS = 2018,      // file entry without "paths"
    XEL_E_DEF_EMPTY_PATH = 2019,    // empty path
    // A class entry nested deeper than kXelDefinitionMaxDepth or more than
    // kXelDefinitionMaxClasses entries (aliases can repeat or loop a subtree).
    XEL_E_DEF_TOO_MANY = 2020,
    // A "location" that would leave the archive's root ("../x"); its files are not
    // gathered (a problem of the log, the loading goes on).
    XEL_E_DEF_LOCATION = 2021,
};

constexpr int kXelDefinitionMaxDepth = 32;
constexpr int32_t kXelDefinitionMaxClasses = 10000;

// Label of loader problems in the file-gathering log.
constexpr const char* kXelDefinitionLogLabel = "DefY";

class IXelDefinitionTarget {
public:
    virtual ~IXelDefinitionTarget() = default;
    // Creates the class registered under `name` (flags 0), not yet in the tree; null
    // skips the entry. Unknown names throw.
    virtual CXelClass* CreateClassByName(const char* name) = 0;
    // Creates the Summary class (registry id 1) and makes it the top class.
    virtual CXelClass* CreateSummaryClass() = 0;
    // Puts `cls` under `parent`, or makes it the top class when there is none; the
    // tree owns it once this returns (when it throws, the caller still does).
    virtual void AddClass(CXelClass* parent, CXelClass* cls) = 0;
    // Adds the files matching `path` to the file gathering; `folder` is the archive
    // folder, null to mirror the source folder.
    virtual void AddFiles(const char* path, const char* folder) = 0;
    // Records a problem that does not end the loading.
    virtual void LogProblem(const char* label, const XelErrorInfo& error) = 0;
};

// Loads the definition file at `path` into `target`. YAML syntax errors, missing
// required keys, empty paths and condition errors throw; problems of single
// attributes and class validation go to LogProblem and the loading goes on.
void LoadDefinitionFile(const char* path, IXelDefinitionTarget& target);
// The same from a text in memory (tests and the fuzzer).
void LoadDefinitionText(const char* text, int64_t length, IXelDefinitionTarget& target);
