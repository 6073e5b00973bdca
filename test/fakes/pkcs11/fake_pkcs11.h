// A PKCS#11 module that forwards every call to a real module and can be told to fail
// the next N calls of a chosen function with a chosen return value.
//
// The module forwards to the module named by the environment variable
// MORWICK_FAKE_PKCS11_TARGET, or to /usr/lib/softhsm/libsofthsm2.so. A test links
// this library and hands ModulePath() to the code under test, which loads it by
// path: the loader finds the library already mapped, so the faults set here are the
// ones the loaded module sees.
#pragma once

#include <p11-kit-1/p11-kit/pkcs11.h>

#include <string>
#include <string_view>

namespace morwick::fakes::pkcs11 {

// The file of this module.
std::string ModulePath();

// The next `count` calls of `function` ("C_Sign", "C_OpenSession", ...) return `rv`
// instead of being forwarded. A failed C_Sign still ends the token's sign operation,
// as a failed C_Sign does on a real device. Replaces an earlier plan for `function`.
void FailNext(std::string_view function, int count, CK_RV rv);

// How many times `function` was called since the last Reset (failed calls included).
int Calls(std::string_view function);

// Forgets every planned fault and every call count.
void Reset();

}  // namespace morwick::fakes::pkcs11
