#pragma once
// Root of the report tool's class library: every CXel class derives from it so that
// objects can be deleted through a base pointer.

class CXelObject {
public:
    CXelObject() = default;
    CXelObject(const CXelObject&) = default;
    CXelObject& operator=(const CXelObject&) = default;
    virtual ~CXelObject() = default;
};
