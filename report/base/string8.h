#pragma once
// CXelString8: the report tool's reference-counted 8-bit text.
//
// The handle is one pointer to the first character. Four 64-bit words precede every
// text, read backwards: -4 reference count (0 for the shared empty text, which is
// never counted or released), -3 payload capacity, -2 used payload (length + 9),
// -1 length. Copies share the buffer; every change makes it private first.
// Reference counts are plain integers: a text must not be shared between threads.

#include <cstdarg>
#include <cstdint>

class CXelMemory;

class CXelString8 {
public:
    // Longest text Format will produce; longer results are cut there.
    static constexpr int64_t kFormatLimit = 16 * 1024 * 1024;

    CXelString8();
    CXelString8(const CXelString8& other);
    CXelString8(CXelString8&& other) noexcept;
    CXelString8(const char* text, int64_t length = -1);  // NOLINT: implicit from C text by design
    CXelString8(const char* first, const char* second);
    ~CXelString8();

    CXelString8& operator=(const CXelString8& other);
    CXelString8& operator=(CXelString8&& other) noexcept;
    CXelString8& operator=(const char* text);
    CXelString8& operator+=(const CXelString8& other) { Append(other); return *this; }
    CXelString8& operator+=(const char* text) { Append(text); return *this; }
    CXelString8& operator+=(char c) { AppendChar(c); return *this; }

    const char* c_str() const { return m_psz; }
    operator const char*() const { return m_psz; }  // NOLINT
    char operator[](int64_t i) const { return m_psz[i]; }
    int64_t GetLength() const { return Header()[3]; }
    bool IsEmpty() const { return GetLength() == 0; }
    int64_t GetRefCount() const { return Header()[0]; }
    int64_t GetCapacity() const { return Header()[1]; }

    void Empty();
    void Assign(const char* text) { AssignBytes(text, -1); }
    void AssignBytes(const char* text, int64_t length);
    void AssignMax(const char* text, int64_t n);
    void Swap(CXelString8& other) noexcept;

    void Append(const CXelString8& other);
    void Append(const char* text) { AppendBytes(text, -1); }
    void AppendChar(char c);
    void AppendBytes(const char* text, int64_t length);
    void AppendWithSeparator(const char* text, const char* separator = ",");
    void AppendWithSeparator(const CXelString8& text, const char* separator = ",");
    void AppendFormatWithSeparator(const char* separator, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

    void AppendPath(const char* component, int64_t length = -1);
    void AssignPath(const char* folder, const char* name);
    void RemoveFileName();

    char* GetBuffer(int64_t n);
    void ReleaseBuffer(int64_t n = -1);
    void SetAt(int64_t i, char c);

    CXelString8 Left(int64_t n) const;
    CXelString8 Right(int64_t n) const;
    CXelString8 Mid(int64_t i) const;
    CXelString8 Mid(int64_t i, int64_t n) const;

    int64_t Find(char c, int64_t from = 0) const;
    int64_t FindOneOf(const char* set, int64_t from = 0) const;
    int64_t ReverseFind(char c) const;

    const char* TakeUntil(const char* text, char c);
    const char* TakeUntilAny(const char* text, const char* set);

    void TrimLeft();
    void TrimRight();
    void TrimLeftChar(char c);
    void TrimRightChar(char c);
    void TrimLeftChars(const char* set);
    void TrimRightChars(const char* set);

    void Insert(int64_t i, const char* text);
    void InsertChar(int64_t i, char c) { InsertChars(i, c, 1); }
    void InsertChars(int64_t i, char c, int64_t n);
    int Replace(const char* oldText, const char* newText);

    int Compare(const char* text) const;
    int CompareNoCase(const char* text) const;

    // False when the formatter failed (the string is then empty) or the result was cut.
    bool Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool FormatV(const char* format, va_list args);
    void FormatHex(const void* bytes, int64_t n, const char* separator = nullptr);
    void FormatSize(int64_t value, int decimals, unsigned flags);
    bool FormatRadix(uint64_t value, int width, int radix);
    void InsertThousandsSeparators(int64_t from);

    int Escape(char escape);
    void Unescape();

    void Base64Encode(const void* bytes, int64_t n);
    // Decodes into `out`; returns the decoded size.
    static uint64_t Base64Decode(const char* text, int64_t n, CXelMemory& out);

    // Element routines of the string arrays.
    static void ConstructElements(CXelString8* items, int64_t n);
    static void DestructElements(CXelString8* items, int64_t n);
    static void CopyElements(CXelString8* dst, const CXelString8* src, int64_t n);

private:
    int64_t* Header() const { return reinterpret_cast<int64_t*>(m_psz) - 4; }
    bool IsSharedEmpty() const;
    void Release();
    void AllocText(int64_t length);
    void MakePrivate();
    void SetLength(int64_t length);
    void TrimSpan(int64_t from, int64_t to);

    char* m_psz;
};

CXelString8 operator+(const CXelString8& a, const CXelString8& b);
CXelString8 operator+(const CXelString8& a, const char* b);
CXelString8 operator+(const char* a, const CXelString8& b);
CXelString8 operator+(const CXelString8& a, char c);
CXelString8 operator+(char c, const CXelString8& b);
bool operator==(const CXelString8& a, const char* b);
bool operator==(const CXelString8& a, const CXelString8& b);
