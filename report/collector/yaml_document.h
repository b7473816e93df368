#pragma once
// CXelYaml: a libyaml parser and the document it loaded, with validated access to the
// document's nodes. Every node access fills the object's error info on failure and
// returns null (or 0); Open, SetInputFile and Load report through the error info or
// by throwing as each says.

#include <cstdint>

#include "report/base/error.h"
#include "report/base/object.h"

class CXelJsonEx;
class CXelString8;
class CXelYamlImpl;
struct yaml_node_s;
using XelYamlNode = yaml_node_s;

enum : int32_t {
    XEL_E_YAML_NOT_OPEN = 992,
    XEL_E_YAML_INIT = 993,
    XEL_E_YAML_INPUT = 994,
    XEL_E_YAML_SYNTAX = 999,
    XEL_E_YAML_NO_NODE = 1000,
    XEL_E_YAML_NODE_TYPE = 1001,
    XEL_E_YAML_SEQUENCE_END = 1002,
    XEL_E_YAML_MAPPING_END = 1003,
    XEL_E_YAML_NO_KEY = 1004,
    // Not a libyaml code: a node tree nested deeper than kXelYamlMaxDepth or walked
    // through more than kXelYamlMaxNodes nodes (aliases can make a small file a huge
    // or even a cyclic tree).
    XEL_E_YAML_TOO_LARGE = 1005,
};

// Node types (libyaml's).
enum : int { XEL_YAML_NONE = 0, XEL_YAML_SCALAR = 1, XEL_YAML_SEQUENCE = 2, XEL_YAML_MAPPING = 3 };

constexpr int kXelYamlMaxDepth = 64;
constexpr int64_t kXelYamlMaxNodes = 100000;

class CXelYaml : public CXelObject {
public:
    CXelYaml();
    CXelYaml(const CXelYaml&) = delete;
    CXelYaml& operator=(const CXelYaml&) = delete;
    ~CXelYaml() override;

    // Closes an open parser and starts a new one (throws 993 when it cannot).
    void Open(uint32_t options);
    // Reads the file as text and hands it to the parser (throws 992 / 994).
    void SetInputFile(const char* path);
    // The same from memory (the text is copied); throws 992 without an open parser.
    void SetInputText(const char* text, int64_t length);
    // Loads the next document; false with error 992 or 999 in the error info.
    bool Load();
    void Close();

    XelYamlNode* GetRoot();
    XelYamlNode* GetNode(int index);

    XelErrorInfo& GetErrorInfo();
    int32_t GetErrorCode() const;

    int GetNodeType(const XelYamlNode* node);
    const char* GetScalar(const XelYamlNode* node);
    int32_t GetSequenceCount(const XelYamlNode* node);
    // Items and pairs count from 1.
    XelYamlNode* GetSequenceItem(const XelYamlNode* node, int32_t index);
    XelYamlNode* GetMappingPair(const XelYamlNode* node, int32_t index, CXelString8& key);
    // The value of the first pair whose key equals `name` ignoring case.
    XelYamlNode* FindMappingValue(const XelYamlNode* node, const char* name);

    // Writes the node as JSON: scalars as strings, sequences as arrays, mappings as
    // objects. `name` null: an array element or the top value.
    bool NodeToJson(CXelJsonEx& json, const XelYamlNode* node, const char* name);

    // Sets `code` in the error info with the node's "ln L,col C" as text.
    void SetNodeError(const XelYamlNode* node, int32_t code, uint32_t sub);

private:
    bool WriteJson(CXelJsonEx& json, const XelYamlNode* node, const char* name, int depth, int64_t& budget);

    CXelYamlImpl* m_pImpl;
};
