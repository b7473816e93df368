#pragma once
// Key texts of a report container made by the program itself: a random key (for the
// report's recipient only) and the computer id (so that a container opens on the
// machine that wrote it without a password). Neither is stored.

#include <cstdint>

class CXelString8;

constexpr int kXelRandomKeyLength = 16;

// 16 characters from '#' to '~', drawn from the kernel's random source. Throws 98
// with the errno when the kernel gives no random bytes.
void MakeRandomKey(CXelString8& out);

// The computer id: derived from the machine id ("cat /etc/machine-id" through the
// system runner), else from the network hardware addresses; empty without either.
void MakeComputerId(CXelString8& out);

// The computer id of a source text (machine id or hardware-address text).
void ComputerIdFromText(CXelString8& out, const char* source);

// The hardware addresses of the network interfaces as lower-case hex, each with its
// trailing '0' characters removed, joined. Without allTypes only links whose hardware
// type is below 256 count (no loopback). False when the interface list cannot be read.
bool ReadMacAddresses(CXelString8& out, bool allTypes);
