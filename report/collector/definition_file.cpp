/*
 * Reads a YAML definition document and passes what it finds to a target. File entries become
 * AddFiles calls. Class entries become classes that are created by name, given their attributes,
 * added under their parent and validated, and their "subclasses" are loaded recursively.
 * CDefinitionLoader works on one reader and one target; it reads "files" before "classes" and
 * keeps a single class count across all levels. Fatal problems are set as the reader's error and
 * thrown, while lesser ones go to the target's LogProblem and loading continues.
 */
#include "report/collector/definition_file.h"

#include "report/base/error.h"
#include "report/base/json.h"
#include "report/base/string8.h"
#include "report/collector/condition.h"
#include "report/collector/file_gather.h"
#include "report/collector/xel_class.h"
#include "report/collector/yaml_document.h"

namespace {

class CDefinitionLoader {
public:
    CDefinitionLoader(CXelYaml& yaml, IXelDefinitionTarget& target) : m_yaml(yaml), m_target(target) {}

    void Load() {
        if (!m_yaml.Load()) m_yaml.GetErrorInfo().Throw();
        const XelYamlNode* root = m_yaml.GetRoot();
        // A null root, as from an empty document, passes this check: both lookups then find
        // nothing and only the Summary class is created.
        if (root != nullptr && m_yaml.GetNodeType(root) != XEL_YAML_MAPPING) {
            // Anything but a mapping at the top cannot hold a definition: say so
            // instead of collecting the default tree as if the file were empty.
            m_yaml.SetNodeError(root, XEL_E_YAML_NODE_TYPE, XEL_YAML_MAPPING);
            m_yaml.GetErrorInfo().Throw();
        }
        if (const XelYamlNode* files = Find(root, "files"); files != nullptr) LoadFiles(files);
        const XelYamlNode* classes = Find(root, "classes");
        if (classes == nullptr) {
            m_target.CreateSummaryClass();
            return;
        }
        // With two or more top entries, Summary becomes the top class and holds them. With a
        // single entry, that class is added with no parent, so it becomes the top class itself.
        if (m_yaml.GetSequenceCount(classes) >= 2) {
            CXelClass* summary = m_target.CreateSummaryClass();
            LoadClasses(summary, classes, 0);
        } else {
            LoadClasses(nullptr, classes, 0);
        }
    }

private:
    const XelYamlNode* Find(const XelYamlNode* node, const char* key) {
        if (node == nullptr) return nullptr;
        return m_yaml.FindMappingValue(node, key);
    }

    // Logs whatever error the reader holds at this point; it is used where a walk stopped on
    // something other than its normal end.
    void Log() { m_target.LogProblem(kXelDefinitionLogLabel, m_yaml.GetErrorInfo()); }

    // False when the entry's condition does not hold; throws on a bad condition.
    bool ConditionHolds(const XelYamlNode* entry) {
        const XelYamlNode* condition = Find(entry, "condition");
        if (condition == nullptr) return true;
        if (m_yaml.GetNodeType(condition) != XEL_YAML_SCALAR) {
            m_yaml.SetNodeError(condition, XEL_E_DEF_CONDITION, 0);
            m_yaml.GetErrorInfo().Throw();
        }
        XelErrorInfo error;
        const bool holds = EvaluateCondition(m_yaml.GetScalar(condition), &error);
        if (error.IsError()) error.Throw();
        return holds;
    }

    void LoadClasses(CXelClass* parent, const XelYamlNode* sequence, int depth) {
        // The top sequence is depth 0, so at most 32 nested levels load; the error carries the
        // depth that was reached.
        if (depth >= kXelDefinitionMaxDepth) {
            m_yaml.SetNodeError(sequence, XEL_E_DEF_TOO_MANY, static_cast<uint32_t>(depth));
            m_yaml.GetErrorInfo().Throw();
        }
        // Items are numbered from 1. The walk stops at the first null item, and the reader's error
        // code then tells whether that was the end of the sequence or a failure, which is logged
        // rather than thrown.
        int32_t i = 1;
        for (;; ++i) {
            const XelYamlNode* entry = m_yaml.GetSequenceItem(sequence, i);
            if (entry == nullptr) break;
            LoadClass(parent, entry, depth);
        }
        if (m_yaml.GetErrorCode() != XEL_E_YAML_SEQUENCE_END) Log();
    }

    void LoadClass(CXelClass* parent, const XelYamlNode* entry, int depth) {
        if (!ConditionHolds(entry)) return;
        // The condition is checked first, so skipped entries are not counted. The count is a
        // member, so it covers every level of the recursion.
        if (++m_nClasses > kXelDefinitionMaxClasses) {
            m_yaml.SetNodeError(entry, XEL_E_DEF_TOO_MANY, 0);
            m_yaml.GetErrorInfo().Throw();
        }
        const XelYamlNode* nameNode = Find(entry, "class");
        const char* name = nameNode != nullptr ? m_yaml.GetScalar(nameNode) : nullptr;
        if (name == nullptr) {
            m_yaml.SetNodeError(entry, XEL_E_DEF_NO_CLASS, 0);
            m_yaml.GetErrorInfo().Throw();
        }
        // The wrapper holds the class until Release, which comes only after AddClass has returned;
        // this matches the target's rule that the tree owns a class only once AddClass returns. A
        // null result skips the entry together with its subclasses.
        CXelClassWrapPtr cls(m_target.CreateClassByName(name), true);
        if (cls.Get() == nullptr) return;
        if (const XelYamlNode* attributes = Find(entry, "attributes"); attributes != nullptr) {
            ApplyAttributes(cls.Get(), attributes);
        }
        cls.Get()->OnAttributesApplied();
        m_target.AddClass(parent, cls.Get());
        CXelClass* added = cls.Release();
        XelErrorInfo validation;
        // A failed validation is only logged: the class stays in the tree and its subclasses still
        // load.
        added->Validate(validation);
        if (validation.IsError()) m_target.LogProblem(kXelDefinitionLogLabel, validation);
        if (const XelYamlNode* subclasses = Find(entry, "subclasses"); subclasses != nullptr) {
            LoadClasses(added, subclasses, depth + 1);
        }
    }

    void ApplyAttributes(CXelClass* cls, const XelYamlNode* attributes) {
        CXelString8 key;
        for (int32_t i = 1;; ++i) {
            const XelYamlNode* value = m_yaml.GetMappingPair(attributes, i, key);
            if (value == nullptr) break;
            CXelString8 text;
            // Scalars are passed on as text, while mappings and sequences become minified JSON
            // text. If the JSON conversion fails, the error is logged and only that attribute is
            // skipped.
            if (m_yaml.GetNodeType(value) == XEL_YAML_SCALAR) {
                const char* scalar = m_yaml.GetScalar(value);
                if (scalar == nullptr) m_yaml.GetErrorInfo().Throw();
                text.Assign(scalar);
            } else {
                CXelJsonEx json(XEL_JSON_TO_MEMORY | XEL_JSON_MINIFIED);
                if (!m_yaml.NodeToJson(json, value, nullptr)) {
                    Log();
                    continue;
                }
                json.Finish();
                text = json.GetText();
            }
            try {
                cls->SetAttributeText(key.c_str(), text.c_str());
            } catch (CXelException& e) {
                // One bad attribute is reported and the others still apply.
                m_target.LogProblem(kXelDefinitionLogLabel, *e.m_pInfo);
                // LogProblem receives only a reference (the context target makes its own copy), so
                // the caught info is freed here.
                XelErrorInfo::Free(e.m_pInfo);
            }
        }
        // The mapping walk also numbers its pairs from 1; any end other than the mapping's end is
        // logged.
        if (m_yaml.GetErrorCode() != XEL_E_YAML_MAPPING_END) Log();
    }

    void LoadFiles(const XelYamlNode* sequence) {
        for (int32_t i = 1;; ++i) {
            const XelYamlNode* entry = m_yaml.GetSequenceItem(sequence, i);
            if (entry == nullptr) break;
            LoadFileEntry(entry);
        }
        if (m_yaml.GetErrorCode() != XEL_E_YAML_SEQUENCE_END) Log();
    }

    // Apart from an unsafe location, which is logged, every problem in a file entry throws.
    void LoadFileEntry(const XelYamlNode* entry) {
        if (!ConditionHolds(entry)) return;
        CXelString8 folder;
        bool hasFolder = false;
        bool refused = false;
        if (const XelYamlNode* location = Find(entry, "location"); location != nullptr) {
            const char* text = m_yaml.GetScalar(location);
            if (text == nullptr) m_yaml.GetErrorInfo().Throw();
            folder.Assign(text);
            hasFolder = true;
            // Names are made safe when files are added; a folder that climbs out of
            // the archive cannot be, and its files stay out.
            if (CXelString8 normal; !XelNormalizeArchivePath(text, normal)) {
                XelErrorInfo problem;
                problem.Set(XEL_E_DEF_LOCATION, 0, text);
                m_target.LogProblem(kXelDefinitionLogLabel, problem);
                refused = true;
            }
        }
        const XelYamlNode* paths = Find(entry, "paths");
        if (paths == nullptr) {
            m_yaml.SetNodeError(entry, XEL_E_DEF_NO_PATHS, 0);
            m_yaml.GetErrorInfo().Throw();
        }
        // Paths are still read and checked when the location was refused, so an empty or
        // unreadable path throws either way.
        for (int32_t i = 1;; ++i) {
            const XelYamlNode* item = m_yaml.GetSequenceItem(paths, i);
            if (item == nullptr) break;
            const char* path = m_yaml.GetScalar(item);
            if (path == nullptr) m_yaml.GetErrorInfo().Throw();
            if (*path == '\0') {
                m_yaml.SetNodeError(item, XEL_E_DEF_EMPTY_PATH, 0);
                m_yaml.GetErrorInfo().Throw();
            }
            // Without a location the folder is null, and the target then mirrors the source
            // folder.
            if (!refused) m_target.AddFiles(path, hasFolder ? folder.c_str() : nullptr);
        }
        // Unlike the class and file walks, a failure that ends the paths walk throws instead of
        // being logged.
        if (m_yaml.GetErrorCode() != XEL_E_YAML_SEQUENCE_END) m_yaml.GetErrorInfo().Throw();
    }

    CXelYaml& m_yaml;
    IXelDefinitionTarget& m_target;
    int32_t m_nClasses = 0;
};

}  // namespace

void LoadDefinitionFile(const char* path, IXelDefinitionTarget& target) {
    CXelYaml yaml;
    yaml.Open(0);
    yaml.SetInputFile(path);
    CDefinitionLoader(yaml, target).Load();
    yaml.Close();
}

// Follows the same steps as LoadDefinitionFile, with `length` passed to the reader together with
// the text.
void LoadDefinitionText(const char* text, int64_t length, IXelDefinitionTarget& target) {
    CXelYaml yaml;
    yaml.Open(0);
    yaml.SetInputText(text, length);
    CDefinitionLoader(yaml, target).Load();
    yaml.Close();
}
